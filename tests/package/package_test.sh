#!/usr/bin/env bash
# The package on a bare machine: builds the Debian package, checks it with
# lintian, installs it with dpkg into a fresh minimal Debian root (a chroot,
# made once with debootstrap and cached), runs the installed program there,
# checks the system service with systemd-analyze, stops a server with SIGTERM,
# removes it (which keeps the service's user and state) and purges it: by
# debconf's default the state folder is kept, given to root, and taken up by
# the next installation; answered yes, nothing is left behind. Exit 77 (skipped) with the reason where dpkg or a chroot cannot be used.
#
#   package_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=$1
work=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing into a chroot needs root"
for tool in dpkg dpkg-deb debootstrap chroot lintian systemd-analyze cpack mount python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
mkdir -p "$work"

echo "== building the package"
deb=$("$src/scripts/package.sh" "$work/build-package" | tail -n 1) || fail "scripts/package.sh failed"
[ -f "$deb" ] || fail "no package made"
case "$(basename "$deb")" in
  qiro-webapi_*_"$(dpkg --print-architecture)".deb) ;;
  *) fail "package name $(basename "$deb") is not qiro-webapi_VERSION_ARCH.deb" ;;
esac
version=$(sed -n 's/^project(qiro_serviceman VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"

echo "== lintian"
lintian --fail-on error --suppress-tags binary-has-unneeded-section "$deb" 2>/dev/null ||
  fail "lintian reports errors"

# The bare root: a minimal Debian with the package's dependencies and
# recommendations, and systemd so that its units can be verified in place.
deps=$( { dpkg-deb -f "$deb" Depends; echo ,; dpkg-deb -f "$deb" Recommends; } |
  tr ',' '\n' | sed 's/[(|].*//; s/ //g' | sed '/^$/d' | sort -u | tr '\n' ',')
deps="${deps}systemd"
base="$work/bare-root-$(printf '%s' "$deps" | sha256sum | cut -c1-12).tar"
if [ ! -s "$base" ]; then
  echo "== making the bare root with debootstrap (once): $deps"
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  tmp=$(mktemp -d)
  if ! debootstrap --variant=minbase --include="$deps" bookworm "$tmp/r" \
      "${mirror:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1; then
    rm -rf "$tmp"
    skip "debootstrap could not make a bare Debian root (see $work/debootstrap.log)"
  fi
  tar -C "$tmp/r" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$tmp"
fi

root=$(mktemp -d /tmp/qiro-package-test.XXXXXX)
cleanup() {
  umount -l "$root/proc" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$base" || fail "cannot unpack $base"
mount -t proc proc "$root/proc" || skip "cannot mount /proc in the chroot"
# debconf answers its questions with their defaults, never waiting for input.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./dev -o -path ./run \) -prune \
    -o -print | sort)
}
files >"$work/files-before"

echo "== dpkg -i"
cp "$deb" "$root/tmp/qiro-webapi.deb"
in_root dpkg -i /tmp/qiro-webapi.deb || fail "dpkg -i failed"

echo "== the installed program"
out=$(in_root qiro-webapi --version) || fail "--version failed"
[ "$out" = "qiro-webapi $version" ] || fail "--version printed '$out'"
out=$(in_root qiro-webapi list) || fail "list failed"
grep -qx 'QIRO.Core.Service 1 get' <<<"$out" || fail "list lacks the listing: $out"
in_root cp -R /usr/share/qiro-webapi/examples/appliance /tmp/appliance
out=$(in_root qiro-webapi call --root /tmp/appliance QIRO.Core.Service 1 get \
      'additional=["status","port_info"]' 2>/dev/null) || fail "call of the listing failed: $out"
python3 -c '
import json, sys
a = json.loads(sys.argv[1])
ids = [r["service_id"] for r in a["data"]["service"]]
assert a["success"] is True and "rsyncd" in ids and "samba" in ids, ids
assert all("status" in r["additional"] for r in a["data"]["service"])
' "$out" || fail "the listing's answer is not a full listing: $out"

echo "== the service's user and root"
owner=$(in_root stat -c %U /var/lib/qiro-webapi/appliance/usr/qiro/services.json)
[ "$owner" = _qiro-webapi ] || fail "the service's root belongs to '$owner'"
out=$(in_root runuser -u _qiro-webapi -- qiro-webapi call --root /var/lib/qiro-webapi/appliance \
      QIRO.Core.Service.Conf 1 get 2>/dev/null) || fail "the service's user cannot call: $out"
[ -L "$root/etc/systemd/system/multi-user.target.wants/qiro-webapi.service" ] ||
  fail "the service is not enabled"
# A call as root on that root acts as its owner and leaves nothing of root's.
in_root qiro-webapi call --root /var/lib/qiro-webapi/appliance QIRO.Core.Service.Conf 1 get \
  >/dev/null 2>&1 || fail "a call as root on the service's root failed"
[ -z "$(in_root find /var/lib/qiro-webapi/appliance -user root)" ] ||
  fail "a call as root left root's files: $(in_root find /var/lib/qiro-webapi/appliance -user root)"

echo "== the certificate made at installation"
tls=/etc/qiro-webapi/tls
[ "$(in_root stat -c '%a %U' $tls/key.pem)" = "600 _qiro-webapi" ] ||
  fail "the key is not the service's user's alone: $(in_root stat -c '%a %U' $tls/key.pem)"
san=$(openssl x509 -in "$root$tls/cert.pem" -noout -ext subjectAltName 2>/dev/null)
case "$san" in
  *"DNS:$(hostname)"*"IP Address:127.0.0.1"*) ;;
  *) fail "the certificate does not name this machine: $san" ;;
esac
# chroot and env exec the program as the service's user, so the background
# job's process is the server itself, and the kill below ends it (a purge
# cannot remove a user whose process still runs).
chroot --userspec=_qiro-webapi:_qiro-webapi "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
  qiro-webapi serve --root /var/lib/qiro-webapi/appliance \
  --listen 127.0.0.1:0 --tls-cert $tls/cert.pem --tls-key $tls/key.pem >"$root/tmp/tls.out" 2>&1 &
tls_pid=$!
for _ in $(seq 50); do grep -q 'serving' "$root/tmp/tls.out" && break; sleep 0.1; done
grep -q 'on https://127.0.0.1:' "$root/tmp/tls.out" ||
  fail "the service's user cannot serve HTTPS with it: $(cat "$root/tmp/tls.out")"
kill "$tls_pid"; wait "$tls_pid" || true
rm -f "$root/tmp/tls.out"

echo "== systemd-analyze"
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" qiro-webapi.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"
systemd-analyze security --offline=true --root="$root" --threshold=20 qiro-webapi.service \
  >"$work/security.txt" 2>&1 || fail "exposure above 2.0: $(tail -n 1 "$work/security.txt")"
tail -n 1 "$work/security.txt"

echo "== SIGTERM stops the server"
# chroot and env exec the program, so the background job's process is the server.
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin qiro-webapi serve --root /tmp/appliance \
  --listen 127.0.0.1:0 >"$root/tmp/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q 'serving' "$root/tmp/serve.log" && break; sleep 0.1; done
grep -q 'serving' "$root/tmp/serve.log" || { kill -9 $server; fail "server did not start: $(cat "$root/tmp/serve.log")"; }
kill -TERM $server
for _ in $(seq 100); do kill -0 $server 2>/dev/null || break; sleep 0.1; done
if kill -0 $server 2>/dev/null; then kill -9 $server; fail "server still running 10 s after SIGTERM"; fi
wait $server || fail "server exited with status $? after SIGTERM"

echo "== reinstalling keeps the administrator's root"
echo 'language="de"' >>"$root/var/lib/qiro-webapi/appliance/etc/qiroinfo.conf"
# The key as an older version made it (root's, the service's group may read
# it): the upgrade hands it to the service's user alone, and keeps it.
in_root chown root:_qiro-webapi $tls/key.pem
in_root chmod 0640 $tls/key.pem
key_before=$(sha256sum <"$root$tls/key.pem")
in_root dpkg -i /tmp/qiro-webapi.deb >/dev/null || fail "reinstalling failed"
grep -qx 'language="de"' "$root/var/lib/qiro-webapi/appliance/etc/qiroinfo.conf" ||
  fail "reinstalling replaced the service's appliance root"
[ "$(in_root stat -c '%a %U' $tls/key.pem)" = "600 _qiro-webapi" ] &&
  [ "$(sha256sum <"$root$tls/key.pem")" = "$key_before" ] ||
  fail "an older version's key was not handed to the service's user: $(in_root stat -c '%a %U' $tls/key.pem)"

state=$root/var/lib/qiro-webapi
token=$state/appliance/etc/webapi.token
in_root runuser -u _qiro-webapi -- sh -c 'umask 077; echo secret >/var/lib/qiro-webapi/appliance/etc/webapi.token'
user_exists() { in_root getent passwd _qiro-webapi >/dev/null; }

echo "== dpkg -r keeps the user and the state"
in_root dpkg -r qiro-webapi || fail "dpkg -r failed"
user_exists || fail "dpkg -r removed the service's user"
[ -f "$token" ] || fail "dpkg -r removed the state folder"

echo "== dpkg --purge with debconf's default: the user goes, the state stays, closed"
rm -rf "$root/tmp/appliance" "$root/tmp/serve.log"
in_root dpkg --purge qiro-webapi || fail "dpkg --purge failed"
user_exists && fail "purge left the service's user"
[ -f "$token" ] || fail "purge removed the token"
[ "$(stat -c %u:%g:%a "$state")" = 0:0:700 ] ||
  fail "the kept state folder is $(stat -c %u:%g:%a "$state"), not root's alone"
files >"$work/files-after"
# Left behind by design: the state folder, the backups the user tools make,
# and dpkg's own records.
left=$(comm -13 "$work/files-before" "$work/files-after" | grep -vE \
  '^\./var/lib/qiro-webapi(/|$)|^\./var/log/|^\./var/lib/dpkg/|^\./etc/(passwd|group|shadow|gshadow|subuid|subgid)-$|^\./tmp/qiro-webapi\.deb$')
[ -z "$left" ] || fail "purge left files behind: $left"
[ -d "$state/appliance/usr/qiro" ] || fail "purge removed the appliance root"

# Another system user takes the removed user's number meanwhile.
in_root adduser --system --quiet --no-create-home other-daemon || fail "cannot add a user"

echo "== installing again takes the kept state up"
in_root dpkg -i /tmp/qiro-webapi.deb >/dev/null || fail "installing again failed"
for f in /var/lib/qiro-webapi /var/lib/qiro-webapi/appliance/etc/webapi.token \
         /var/lib/qiro-webapi/appliance/usr/qiro/services.json; do
  [ "$(in_root stat -c %U:%G "$f")" = _qiro-webapi:_qiro-webapi ] ||
    fail "$f of the kept state is $(in_root stat -c %U:%G "$f"), not the service's again"
done
[ -e "$state/.kept-by-purge" ] && fail "the purge's note is left"
grep -qx 'language="de"' "$state/appliance/etc/qiroinfo.conf" || fail "the kept root was replaced"

echo "== dpkg --purge, answering yes: the state folder goes too"
in_root sh -c 'echo "qiro-webapi qiro-webapi/purge-state boolean true" | debconf-set-selections' ||
  fail "debconf does not take the answer"
in_root debconf-show qiro-webapi | grep -q 'purge-state: true' || fail "debconf does not know the question"
in_root dpkg --purge qiro-webapi || fail "dpkg --purge failed"
[ -e "$state" ] && fail "purge answered yes left $state"
user_exists && fail "purge left the service's user"
in_root deluser --system --quiet other-daemon >/dev/null 2>&1
rm -f "$root/tmp/qiro-webapi.deb"
files >"$work/files-after"
left=$(comm -13 "$work/files-before" "$work/files-after" | grep -vE \
  '^\./var/log/|^\./var/lib/dpkg/|^\./etc/(passwd|group|shadow|gshadow|subuid|subgid)-$')
[ -z "$left" ] || fail "purge left files behind: $left"
echo "package test passed"
