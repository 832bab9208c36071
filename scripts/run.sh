#!/usr/bin/env bash
# The run command: installs what is missing, builds, copies the sample
# appliance to a writable folder outside the repository (once; later runs
# keep its state) and serves it. Extra arguments go to `qiro-webapi serve`.
# QIRO_BUILD_DIR names the build folder (default build).
#
# This is a demonstration: on Ctrl-C it stops the server and also the sample's
# daemons that were started while it served, and says which. (A server run
# by hand leaves the services it started running, as an appliance does.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${QIRO_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
# The program, its modules, the page and the OpenAPI description.
cmake --build "$build" --target served
state=${QIRO_STATE_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/qiro-webapi}
root="$state/appliance"
if [ ! -d "$root" ]; then
  mkdir -p "$state"
  cp -R examples/appliance "$root"
  echo "sample appliance copied to $root"
fi
webapi=$build/bin/qiro-webapi

# The services of the sample that run a program (an "exec" in the registry).
daemons=$(awk 'match($0, /"id": *"[^"]*"/) { id = substr($0, RSTART, RLENGTH); sub(/.*"id": *"/, "", id); sub(/"$/, "", id) }
               /"exec"/ { print id }' "$root/usr/qiro/services.json")
running() {
  "$webapi" call --root "$root" QIRO.Core.Service 1 get service_id="$1" 'additional=["status"]' \
    2>/dev/null | grep -q '"status":"enable"'
}
already=()
for id in $daemons; do
  if running "$id"; then already+=("$id"); fi
done

"$webapi" serve --root "$root" "$@" &
server=$!
# Background commands of a script ignore SIGINT, so Ctrl-C reaches the server
# as the SIGTERM sent here.
signalled=0
trap 'signalled=1; kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
wait "$server" || status=$?
# A trapped signal ends the first wait early; this one waits for the server.
if [ "$signalled" = 1 ]; then
  status=0
  wait "$server" || status=$?
fi
trap - INT TERM

for id in $daemons; do
  case " ${already[*]} " in *" $id "*) continue ;; esac
  if running "$id"; then
    "$webapi" call --root "$root" QIRO.Core.Service 1 control \
      "service=[{\"service_id\":\"$id\",\"action\":\"stop\"}]" >/dev/null 2>&1 &&
      echo "run.sh: stopped $id, which was started while serving" ||
      echo "run.sh: could not stop $id; stop it with: $webapi call --root $root" \
           "QIRO.Core.Service 1 control 'service=[{\"service_id\":\"$id\",\"action\":\"stop\"}]'" >&2
  fi
done
exit "$status"
