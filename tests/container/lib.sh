# The container harness: a Debian 12 root made once with debootstrap and
# cached as a tar file, booted with systemd-nspawn --boot --private-network,
# and ways to run commands inside it. Sourced by the container tests.
#
# What goes into the root is the union of packages/*.list (one package a
# line, # for comments) and the dependencies of the packages given to
# container_root; a test that needs more adds a list file. The cache key is
# that set of names, so a new list makes a new root and an old one is reused.
#
# The container never sees the machine's network: it has only its own
# loopback, which container_net reaches from the host side.

container_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Prints why containers cannot be booted here, or nothing when they can.
container_skip_reason() {
  if [ "$(id -u)" -ne 0 ]; then echo "booting a container needs root"; return; fi
  local tool
  for tool in systemd-nspawn debootstrap nsenter tar; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; return; }
  done
  # A chroot's / is not the root of PID 1's mount namespace (where PID 1's
  # root cannot be looked at, as in some containers, this cannot tell).
  local init_root
  init_root=$(stat -c %d:%i /proc/1/root/. 2>/dev/null)
  if [ -n "$init_root" ] && [ "$(stat -c %d:%i /)" != "$init_root" ]; then
    echo "running inside a chroot"; return
  fi
  if systemd-detect-virt --chroot >/dev/null 2>&1; then echo "running inside a chroot"; return; fi
  # Where PID 1's root is out of reach (a sandbox may deny it even to root),
  # a chroot still shows: its / is no mount point of the mount table.
  if [ -z "$init_root" ] && ! awk '$5 == "/" {found = 1} END {exit !found}' /proc/self/mountinfo 2>/dev/null; then
    echo "running inside a chroot (its / is not a mount point)"; return
  fi
  [ -e /proc/1 ] || { echo "no /proc to tell what this machine is"; return; }
  [ -d /sys/fs/cgroup ] || echo "no control groups mounted"
}

# The packages of packages/*.list, one a line, sorted.
container_packages() {
  sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$container_dir"/packages/*.list | sort -u
}

# container_root CACHE_DIR [DEB...]: prints the path of the cached root's tar
# file, made first when missing: debootstrap of a minimal root with systemd,
# then, in a chroot of it, apt-get of the listed packages and of the DEBs'
# dependencies (polkitd cannot be configured inside debootstrap's own step).
# Services are kept from starting while the chroot is set up.
container_root() {
  local cache=$1
  shift
  local deb deps=""
  for deb in "$@"; do
    deps+=$( { dpkg-deb -f "$deb" Depends; echo ,; dpkg-deb -f "$deb" Recommends; } |
      tr ',' '\n' | sed 's/[(|].*//; s/ //g' | sed '/^$/d')
    deps+=$'\n'
  done
  local packages
  packages=$( { container_packages; printf '%s\n' $deps; } | sed '/^$/d' | sort -u)
  local key
  key=$(printf '%s\n' "$packages" | sha256sum | cut -c1-12)
  local tar="$cache/debian12-$key.tar"
  if [ -s "$tar" ]; then echo "$tar"; return 0; fi
  mkdir -p "$cache"
  local mirror tmp
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  tmp=$(mktemp -d "$cache/make.XXXXXX")
  local log="$cache/make-$key.log"
  echo "making the container root once ($(echo $packages)); log in $log" >&2
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$tmp/r" \
      "${mirror:-http://deb.debian.org/debian}" >"$log" 2>&1; then
    rm -rf "$tmp"
    echo "debootstrap failed (see $log)" >&2
    return 1
  fi
  local r="$tmp/r" ok=1
  printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
  chmod 0755 "$r/usr/sbin/policy-rc.d"
  mount -t proc proc "$r/proc" || ok=0
  if [ "$ok" = 1 ]; then
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' sh \
      $packages >>"$log" 2>&1 || ok=0
    chroot "$r" apt-get clean >>"$log" 2>&1
    umount -l "$r/proc"
  fi
  rm -f "$r/usr/sbin/policy-rc.d"
  # The booted machine makes its own identity.
  : >"$r/etc/machine-id"
  if [ "$ok" != 1 ]; then
    rm -rf "$tmp"
    echo "installing the packages in the root failed (see $log)" >&2
    return 1
  fi
  tar -C "$r" -cf "$tar.part" . && mv "$tar.part" "$tar"
  rm -rf "$tmp"
  echo "$tar"
}

container_pid=""     # the systemd-nspawn process
container_leader=""  # the container's init, as the host sees it
container_path=""    # the unpacked root

# container_boot TAR WORKDIR: unpacks TAR under WORKDIR and boots it; returns
# once its system manager is up (or fails after 60 s). The console goes to
# WORKDIR/console.log.
container_boot() {
  local tar=$1 work=$2
  container_path="$work/root"
  mkdir -p "$container_path"
  tar -C "$container_path" -xf "$tar" || return 1
  systemd-nspawn --quiet --boot --private-network --register=no --keep-unit --console=passive \
    -D "$container_path" -M "qiro-test-$$" >"$work/console.log" 2>&1 &
  container_pid=$!
  local child i
  for i in $(seq 200); do
    # The container's init is the process in a new PID namespace below nspawn.
    for child in $(pgrep -P "$container_pid" 2>/dev/null) \
                 $(for c in $(pgrep -P "$container_pid" 2>/dev/null); do pgrep -P "$c"; done); do
      if [ "$(readlink "/proc/$child/ns/pid")" != "$(readlink /proc/self/ns/pid)" ] &&
         [ "$(awk '/^NSpid:/ {print $NF}' "/proc/$child/status")" = 1 ]; then
        container_leader=$child
        break 2
      fi
    done
    kill -0 "$container_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$container_leader" ]; then
    echo "the container did not start: $(tail -n 20 "$work/console.log")" >&2
    return 1
  fi
  local state
  for i in $(seq 600); do
    state=$(container_exec systemctl is-system-running 2>/dev/null) || true
    case "$state" in running|degraded) return 0 ;; esac
    sleep 0.1
  done
  echo "the container's system did not come up (state '$state')" >&2
  return 1
}

# Runs a command inside the container, in all of its namespaces, with a
# clean environment.
container_exec() {
  nsenter -t "$container_leader" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "$@"
}

# Runs a program of this machine in the container's network namespace only:
# a client on the container's loopback.
container_net() {
  nsenter -t "$container_leader" -n -- "$@"
}

# Powers the container off and waits for systemd-nspawn to end (30 s, then
# it is killed). Returns non-zero when it had to be killed.
container_stop() {
  [ -n "$container_pid" ] || return 0
  local rc=0
  if kill -0 "$container_pid" 2>/dev/null; then
    # SIGRTMIN+4 asks systemd to power off.
    [ -n "$container_leader" ] && kill -s SIGRTMIN+4 "$container_leader" 2>/dev/null
    local i
    for i in $(seq 300); do kill -0 "$container_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$container_pid" 2>/dev/null; then
      kill -9 "$container_pid" 2>/dev/null
      rc=1
    fi
  fi
  wait "$container_pid" 2>/dev/null
  container_pid=""
  container_leader=""
  return $rc
}
