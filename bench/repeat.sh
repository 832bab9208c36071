#!/usr/bin/env bash
# Runs an in-process benchmark several times, taking turns between builds
# (A B A B ...), and prints each case's time per iteration as the median of
# the runs with their minimum and maximum, so that the spread of a shared
# machine shows beside the figure.
#   bench/repeat.sh RUNS BENCHMARK FILTER BUILD_DIR[+LIBRARY] ...
# e.g. bench/repeat.sh 5 service_get_bench 'Generated/' build-before build
# A LIBRARY after a build folder is preloaded (LD_PRELOAD), to compare
# allocators: build+/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
# TIME=cpu takes the benchmark's CPU time per iteration instead of the real
# time: on a machine loaded by others the real time mostly measures waiting
# for a core.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=$1 bench=$2 filter=$3
column=3
[ "${TIME:-real}" = cpu ] && column=4
shift 3
out=$(mktemp -d /tmp/qiro-repeat-XXXXXX)
trap 'rm -rf "$out"' EXIT
for ((r = 0; r < runs; ++r)); do
  for entry in "$@"; do
    build=${entry%%+*}
    preload=""
    label=$build
    if [ "$entry" != "$build" ]; then
      preload=${entry#*+}
      label="$build+$(basename "$preload" | sed 's/^lib//; s/\.so.*//')"
    fi
    LD_PRELOAD=$preload "$build/bin/$bench" --benchmark_filter="$filter" --benchmark_format=csv \
      2>/dev/null |
      awk -F, -v b="$label" -v col="$column" 'NR > 1 && $1 ~ /^"/ { gsub(/"/, "", $1); print b "\t" $1 "\t" $col "\t" $5 }' \
      >>"$out/all.tsv"
  done
done
# build, case, real time per iteration, unit -> median (min-max) per build and case
sort -t$'\t' -k1,1 -k2,2 -k3,3g "$out/all.tsv" |
  awk -F'\t' '
    function flush() { if (n) { printf "%-22s %-36s %10.3f %s  (%.3f-%.3f, %d runs)\n", build, name, (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), unit, v[1], v[n], n } }
    { key = $1 "\t" $2; if (key != last) { flush(); n = 0; last = key; build = $1; name = $2; unit = $4 } v[++n] = $3 }
    END { flush() }'
