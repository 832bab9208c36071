#!/usr/bin/env bash
# Instructions per warm request of stand_in_bench: runs one benchmark case
# under callgrind, collecting only inside OneRequest, and prints the
# instructions counted divided by the calls made. Instruction counts do not
# depend on the machine's load, so two trees can be compared in any order.
#   bench/callgrind_calls.sh BUILD_DIR FILTER [OUT_FILE]
# e.g. bench/callgrind_calls.sh build 'BM_ConfGet$'
# OUT_FILE keeps callgrind's profile for callgrind_annotate.
set -euo pipefail
build=$1 filter=$2
out=${3:-$(mktemp /tmp/qiro-callgrind-XXXXXX)}
[ $# -ge 3 ] || trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no --compress-strings=no \
  --toggle-collect='stand_in_bench::OneRequest*' \
  "$build/bin/stand_in_bench" --benchmark_filter="$filter" >/dev/null 2>&1
total=$(grep -m1 '^summary:' "$out" | awk '{ print $2 }')
# Calls of OneRequest from its caller's record in the profile.
calls=$(awk '/^cfn=.*stand_in_bench::OneRequest/ { getline; if ($1 ~ /^calls=/) { split($1, c, "="); n += c[2] } } END { print n + 0 }' "$out")
if [ "$calls" -eq 0 ]; then
  echo "no call of OneRequest counted" >&2
  exit 1
fi
printf '%s\t%d calls\t%.1f instructions a request\n' "$filter" "$calls" "$(echo "$total / $calls" | bc -l)"
