#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [DIR] [CMAKE OPTIONS...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DQIRO_WERROR=ON "$@" >/dev/null
cmake --build "$dir"
