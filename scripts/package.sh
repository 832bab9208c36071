#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [DIR]. Configures a release
# tree in DIR (default build-package) with the /usr prefix, builds it and
# runs cpack; prints the .deb's path on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
# Debian's hardening flags (stack protector, fortified functions, full RELRO
# with immediate binding), as a Debian build would set them.
if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CXXFLAGS LDFLAGS
fi
cmake -S . -B "$dir" -G Ninja -DQIRO_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DQIRO_BUILD_TESTS=OFF -DQIRO_BUILD_BENCH=OFF \
  -DQIRO_SANITIZE=OFF -DQIRO_FUZZ=OFF >/dev/null
cmake --build "$dir" >/dev/null
rm -f "$dir"/qiro-webapi_*.deb
(cd "$dir" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed" >&2; exit 1; }
(cd "$dir" && ls "$PWD"/qiro-webapi_*.deb)
