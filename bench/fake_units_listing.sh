#!/bin/sh
# The in-process listing of the package's default registry (unit_listing_bench)
# against the tests' fake systemd on a private bus, for each build given, in
# turns, RUNS times each:
#
#   bench/fake_units_listing.sh RUNS BUILD_DIR [BUILD_DIR]...
#
# (BUILD_DIR/bin/unit_listing_bench of each; the fake systemd of the first.)
# Every unit of the registry is installed and inactive. Prints each run's
# time per listing. Everything it starts it stops; nothing leaves /tmp.
set -eu
runs=$1
shift
first=$1
dir=$(mktemp -d /tmp/qiro-fake-units.XXXXXX)
trap 'exec 3>&-; kill $daemon 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cp -a "$source_dir/packaging/default-root" "$dir/root"
address="unix:path=$dir/bus"
dbus-daemon --session --nofork --nopidfile --address="$address" --print-address > "$dir/address" &
daemon=$!
while [ ! -s "$dir/address" ]; do sleep 0.05; done
units=$(python3 -c 'import json,sys; print(" ".join(e["unit"] for e in json.load(open(sys.argv[1])) if "unit" in e))' \
        "$dir/root/usr/qiro/services.json")
mkfifo "$dir/hold"
# shellcheck disable=SC2086
"$first/bin/fake_systemd" "$address" $units < "$dir/hold" > "$dir/fake.out" &
exec 3> "$dir/hold"
while ! grep -q ready "$dir/fake.out" 2>/dev/null; do sleep 0.05; done
i=0
while [ $i -lt "$runs" ]; do
  for build in "$@"; do
    printf '%s: ' "$build"
    DBUS_SYSTEM_BUS_ADDRESS=$address QIRO_BENCH_ROOT=$dir/root \
      "$build/bin/unit_listing_bench" --benchmark_min_time=1 2>/dev/null | awk '/BM_GetUnits/ {print $2, $3, $0}' | cut -c1-160
  done
  i=$((i + 1))
done
