#!/usr/bin/env bash
# `cmake --install` of a built tree into a temporary prefix: the layout is
# the documented one, nothing lands outside the prefix, and the installed
# program, moved elsewhere, still finds its libraries, modules and page from
# its own prefix alone.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
src=$2
fail() { echo "FAILED: $*"; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install failed: $(tail -n 5 "$work/install.log")"

for f in bin/qiro-webapi lib/qiro-webapi/libqirowebapi.so lib/qiro-webapi/libqiroappliance.so \
         lib/qiro-webapi/modules/libserviceman.so share/qiro-webapi/web/index.html \
         share/qiro-webapi/openapi.json share/qiro-webapi/examples/appliance/usr/qiro/services.json \
         share/man/man1/qiro-webapi.1.gz share/doc/qiro-webapi/api.md share/doc/qiro-webapi/copyright \
         lib/systemd/system/qiro-webapi.service etc/default/qiro-webapi \
         share/bash-completion/completions/qiro-webapi share/qiro-webapi/prometheus/qiro-webapi.rules.yml; do
  [ -f "$prefix/$f" ] || fail "no $f in the installed tree"
done
grep -qx "ExecStart=$prefix/bin/qiro-webapi serve \$QIRO_WEBAPI_OPTIONS" \
  "$prefix/lib/systemd/system/qiro-webapi.service" || fail "the unit does not run the installed program"
outside=$(grep -v "^$prefix/" "$build/install_manifest.txt")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

moved="$work/moved"
mv "$prefix" "$moved"
unset QIRO_WEBAPI_MODULES QIRO_WEBAPI_WEB
program="$moved/bin/qiro-webapi"
libs=$(ldd "$program") || fail "ldd failed"
grep -q "not found" <<<"$libs" && fail "unresolved libraries: $libs"
grep -q "libqirowebapi.so => $moved/bin/../lib/qiro-webapi/libqirowebapi.so" <<<"$libs" ||
  fail "libqirowebapi.so is not taken from the moved prefix: $libs"
for module in "$moved"/lib/qiro-webapi/modules/*.so; do
  libs=$(ldd "$module") || fail "ldd $module failed"
  grep -q "not found" <<<"$libs" && fail "unresolved libraries of $module: $libs"
  grep -q "libqiroappliance.so => $moved/lib/qiro-webapi/modules/../libqiroappliance.so" <<<"$libs" ||
    fail "$(basename "$module") does not take libqiroappliance.so from the moved prefix: $libs"
done
"$program" list | grep -qx 'QIRO.Core.Service 1 get' || fail "the moved program finds no modules"
cp -R "$moved/share/qiro-webapi/examples/appliance" "$work/root"
answer=$("$program" call --root "$work/root" QIRO.Core.Service.Conf 1 get 2>/dev/null)
[ "$answer" = '{"data":{"service_fw_target_interface":"all"},"success":true}' ] ||
  fail "call of the installed sample answered: $answer"

"$program" serve --root "$work/root" --listen 127.0.0.1:0 >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q 'serving' "$work/serve.log" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*/' "$work/serve.log" | head -n 1)
[ -n "$url" ] || fail "the server did not start: $(cat "$work/serve.log")"
python3 - "$url" "$src" "$work/root/etc/webapi.token" <<'PY' ||
import sys, urllib.request
url, src, token_file = sys.argv[1:]
with urllib.request.urlopen(url, timeout=10) as r:
    assert r.status == 200
    assert r.read() == open(src + "/web/index.html", "rb").read(), "not the page"
token = open(token_file).read().strip()
ask = urllib.request.Request(url + "webapi/openapi.json", headers={"Authorization": "Bearer " + token})
with urllib.request.urlopen(ask, timeout=10) as r:
    assert r.read() == open(src + "/docs/openapi.json", "rb").read(), "not the OpenAPI description"
PY
  fail "the moved program does not serve its page and OpenAPI description"
echo "installed tree is complete, self-contained and relocatable"
