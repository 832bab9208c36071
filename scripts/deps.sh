#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building, running and
# testing need and that this machine lacks. Safe to run again.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config
          libjsoncpp-dev libboost-dev zlib1g-dev libcpp-httplib-dev libssl-dev libgtest-dev libbenchmark-dev
          libsystemd-dev dbus libpam0g-dev
          libexpat1-dev  # firewalld's service files
          libjemalloc-dev  # the server's allocator (bench/README.md, allocators)
          rsync procps iproute2 ca-certificates curl
          prometheus)  # promtool checks the metrics text
# The man page, the Debian package and its test on a bare Debian root.
packages+=(pandoc man-db gzip dpkg-dev lintian debootstrap systemd)
# The Ansible collection's test runs its playbooks with ansible-core.
packages+=(ansible-core)
# The container test boots a Debian root with systemd-nspawn.
packages+=(systemd-container util-linux)
if [ "${QIRO_WITH_FUZZ:-0}" = 1 ]; then packages+=(clang libclang-rt-14-dev); fi
# The benchmarks: bench/http.sh drives wrk against the server and nginx;
# bench/strace_listing.sh counts the listing's system calls.
if [ "${QIRO_WITH_BENCH:-0}" = 1 ] || [ "${QIRO_WITH_BENCH_TOOLS:-0}" = 1 ]; then
  packages+=(wrk nginx-light python3 bc util-linux strace curl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser tests need commands, wherever they come from (a machine may
# have Node.js from elsewhere, with its own npm).
if [ "${QIRO_WITH_BROWSER:-0}" = 1 ]; then
  command -v chromium >/dev/null || command -v chromium-browser >/dev/null || missing+=(chromium)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
