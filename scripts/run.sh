#!/usr/bin/env bash
# The run command: installs what is missing, builds, copies the sample
# appliance to a writable folder outside the repository (once; later runs
# keep its state) and serves it. Extra arguments go to `qiro-webapi serve`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target qiro-webapi serviceman web_page
state=${QIRO_STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/qiro-webapi}
root="$state/appliance"
if [ ! -d "$root" ]; then
  mkdir -p "$state"
  cp -R examples/appliance "$root"
  echo "sample appliance copied to $root"
fi
exec build/bin/qiro-webapi serve --root "$root" "$@"
