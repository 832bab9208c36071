#!/usr/bin/env bash
# The Ansible collection (ansible/collections/ansible_collections/qiro/webapi),
# built with ansible-galaxy, installed into a temporary folder, and run with
# Debian's ansible-core against three qiro-webapi servers on copies of the
# sample appliance on loopback: a check-mode run changes nothing, the first
# run changes each host, the second none, and a start the appliance refuses
# (the root's faults file) fails that host alone.
# Usage: collection_test.sh SOURCE_DIR BUILD_DIR; exit 77 without ansible-core.
set -u
source_dir=$1 build_dir=$2
program=$build_dir/bin/qiro-webapi
command -v ansible-playbook >/dev/null && command -v ansible-galaxy >/dev/null ||
  { echo "SKIPPED: ansible-core is not installed (scripts/deps.sh installs it)"; exit 77; }
work=$(mktemp -d /tmp/qiro-ansible-XXXXXX)
# Nothing of Ansible's goes to the user's home or the sources.
export ANSIBLE_HOME="$work/home" ANSIBLE_LOCAL_TEMP="$work/tmp" PYTHONDONTWRITEBYTECODE=1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Built and installed as an operator would.
ansible-galaxy collection build "$source_dir/ansible/collections/ansible_collections/qiro/webapi" \
  --output-path "$work" >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"
ansible-galaxy collection install -p "$work/collections" "$work"/qiro-webapi-*.tar.gz \
  >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"

# Three servers.
echo "[fleet]" >"$work/inventory"
for n in 1 2 3; do
  root=$work/root$n
  cp -R "$source_dir/examples/appliance" "$root"
  echo '[{"id":"eth0"},{"id":"eth1"}]' >"$root/etc/interfaces.json"
  "$program" serve --root "$root" --listen 127.0.0.1:0 >"$work/serve$n.out" 2>"$work/serve$n.err" &
  pids+=($!)
done
for n in 1 2 3; do
  for _ in $(seq 100); do grep -q '^qiro-webapi: serving' "$work/serve$n.out" && break; sleep 0.1; done
  url=$(sed -n 's|^qiro-webapi: serving .* on \(http://127.0.0.1:[0-9]*/\)#.*|\1|p' "$work/serve$n.out")
  [ -n "$url" ] || fail "server $n did not start: $(cat "$work/serve$n.err")"
  echo "nas$n qiro_url=$url qiro_token_file=$work/root$n/etc/webapi.token" >>"$work/inventory"
done
cat >>"$work/inventory" <<INVENTORY
[fleet:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
INVENTORY

# Runs a playbook; its per-host stats as "HOST ok changed failures" lines.
play() {
  local name=$1; shift
  ANSIBLE_COLLECTIONS_PATH="$work/collections" ANSIBLE_STDOUT_CALLBACK=test_json \
    ANSIBLE_CALLBACK_PLUGINS="$source_dir/tests/ansible/callback_plugins" \
    ANSIBLE_LOCAL_TEMP="$work/tmp" ANSIBLE_HOME="$work/home" ANSIBLE_NOCOLOR=1 \
    ansible-playbook -i "$work/inventory" "$@" >"$work/$name.json" 2>"$work/$name.err"
  local status=$?
  python3 - "$work/$name.json" <<'PY'
import json, sys
stats = json.load(open(sys.argv[1]))["stats"]
for host in sorted(stats):
    s = stats[host]
    print(host, s["ok"], s["changed"], s["failures"] + s["unreachable"])
PY
  return $status
}
state_of() {  # root service → "STATUS ENABLE"
  "$program" call --root "$1" QIRO.Core.Service 1 get service_id="$2" 'additional=["status"]' 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["service"][0]; print(r["additional"]["status"], r["enable"])'
}

# Check mode with diff: every host would change, none does.
stats=$(play check "$source_dir/tests/ansible/site.yml" --check --diff)
for n in 1 2 3; do
  echo "$stats" | grep -q "^nas$n [0-9]* 3 0$" || fail "check mode, nas$n: want 3 changed, 0 failed: $stats $(cat "$work/check.err")"
  [ "$(state_of "$work/root$n" ftpd)" = "enable True" ] || fail "check mode changed ftpd on nas$n"
done
python3 - "$work/check.json" <<'PY' || fail "check mode shows no diff of ftpd's state"
import json, sys
plays = json.load(open(sys.argv[1]))["plays"][0]["tasks"]
diff = plays[0]["hosts"]["nas1"]["diff"]
assert diff["before"] == {"state": "started", "enabled": True}, diff
assert diff["after"] == {"state": "stopped", "enabled": False}, diff
PY

# The first run changes every host; the checks of the info module pass.
stats=$(play first "$source_dir/tests/ansible/site.yml")
for n in 1 2 3; do
  echo "$stats" | grep -q "^nas$n 5 3 0$" || fail "first run, nas$n: want ok=5 changed=3: $stats $(cat "$work/first.json" | tail -c 3000)"
  [ "$(state_of "$work/root$n" ftpd)" = "disable False" ] || fail "ftpd still runs on nas$n"
  [ "$(state_of "$work/root$n" webdav-httpd-pure)" = "enable False" ] || fail "webdav on nas$n"
  grep -q '"method":"interface-change/keep"' "$work/root$n/var/log/webapi-activity.jsonl" ||
    fail "the interface change on nas$n was not kept"
done
# The second run finds everything as asked.
stats=$(play second "$source_dir/tests/ansible/site.yml")
for n in 1 2 3; do
  echo "$stats" | grep -q "^nas$n 5 0 0$" || fail "second run, nas$n: want ok=5 changed=0: $stats"
done

# A restart reports a change every time; an unknown service fails the task.
stats=$(play restart "$source_dir/tests/ansible/restart.yml") || fail "restart: $stats $(tail -c 3000 "$work/restart.json")"
for n in 1 2 3; do
  echo "$stats" | grep -q "^nas$n 4 1 0$" || fail "restart, nas$n: want ok=4 changed=1: $stats"
done

# A start the appliance refuses fails nas3 with the module's code; the others start.
printf 'QLIBServiceStart ftpd\n' >"$work/root3/faults"
stats=$(play start "$source_dir/tests/ansible/start.yml") && fail "a failing start did not fail"
echo "$stats" | grep -q "^nas1 1 1 0$" || fail "start, nas1: $stats"
echo "$stats" | grep -q "^nas2 1 1 0$" || fail "start, nas2: $stats"
echo "$stats" | grep -q "^nas3 0 0 1$" || fail "start, nas3 must fail: $stats"
python3 - "$work/start.json" <<'PY' || fail "nas3's failure does not carry the module's code"
import json, sys
result = json.load(open(sys.argv[1]))["plays"][0]["tasks"][0]["hosts"]["nas3"]
assert result["failed"] and result["code"] == 2505 and result["exit_status"] == 74, result
assert "error 2505" in result["msg"] and "FTP Server" in result["msg"], result["msg"]
PY
echo "collection: check mode, first and second run, and a failing start all as expected"
