"""The Ansible collection (built and installed from the source, run with the
host's ansible-core) against the package's server on a booted system, whose
services are systemd's units: a check-mode run changes nothing, the first
run changes the unit as systemctl then says, the second run changes nothing."""
import json
import os
import shutil
import subprocess
import tempfile

from client import APPLIANCE, ROOT, URL, check, finish, skip, systemctl, wait_for_server

wait_for_server()
SOURCE = os.environ["QIRO_SOURCE_DIR"]
if shutil.which("ansible-playbook") is None or shutil.which("ansible-galaxy") is None:
    skip("the Ansible collection against the real server", "ansible-core is not installed")
    finish()

work = tempfile.mkdtemp(prefix="qiro-container-ansible-")
env = dict(os.environ, ANSIBLE_HOME=work + "/home", ANSIBLE_LOCAL_TEMP=work + "/tmp",
           ANSIBLE_COLLECTIONS_PATH=work + "/collections", ANSIBLE_STDOUT_CALLBACK="test_json",
           ANSIBLE_CALLBACK_PLUGINS=SOURCE + "/tests/ansible/callback_plugins", ANSIBLE_NOCOLOR="1")
try:
    subprocess.run(["ansible-galaxy", "collection", "build", "--output-path", work,
                    SOURCE + "/ansible/collections/ansible_collections/qiro/webapi"],
                   env=env, check=True, capture_output=True)
    tarball = [f for f in os.listdir(work) if f.endswith(".tar.gz")][0]
    subprocess.run(["ansible-galaxy", "collection", "install", "-p", work + "/collections",
                    os.path.join(work, tarball)], env=env, check=True, capture_output=True)
    with open(work + "/inventory", "w") as f:
        f.write("nas qiro_url=%s qiro_token_file=%s ansible_connection=local "
                "ansible_python_interpreter=/usr/bin/python3\n" % (URL, ROOT + APPLIANCE + "/etc/webapi.token"))

    def play(state, enabled, *extra):
        with open(work + "/play.yml", "w") as f:
            f.write("""- hosts: nas
  gather_facts: false
  tasks:
    - qiro.webapi.service:
        url: "{{ qiro_url }}"
        token_file: "{{ qiro_token_file }}"
        name: rsyncd
        state: %s
        enabled: %s
""" % (state, "true" if enabled else "false"))
        done = subprocess.run(["ansible-playbook", "-i", work + "/inventory", work + "/play.yml"] +
                              list(extra), env=env, capture_output=True, text=True)
        try:
            out = json.loads(done.stdout)
            return out["stats"]["nas"], out["plays"][0]["tasks"][0]["hosts"]["nas"]
        except (ValueError, KeyError, IndexError):
            return {"failures": 1}, done.stdout[-2000:] + done.stderr[-2000:]

    def unit_state():
        return (systemctl("is-active", "rsync.service"), systemctl("is-enabled", "rsync.service"))

    # The run asks for the other state than the unit's; the last one sets it back.
    before = unit_state()
    running = before[0] == "active"
    wanted, back = (("stopped", False), ("started", True)) if running else \
        (("started", True), ("stopped", False))
    expected = ("inactive", "disabled") if running else ("active", "enabled")
    stats, result = play(*wanted, "--check", "--diff")
    check("check mode reports the change and makes none",
          stats.get("changed") == 1 and unit_state() == before, (stats, result, unit_state()))
    stats, result = play(*wanted)
    check("the first run makes rsync.service %s and %s, as systemctl says" % expected,
          stats.get("changed") == 1 and stats.get("failures") == 0 and unit_state() == expected,
          (stats, result, unit_state()))
    stats, result = play(*wanted)
    check("the second run changes nothing", stats.get("changed") == 0 and stats.get("failures") == 0,
          (stats, result))
    stats, result = play(*back)
    check("the opposite run sets it back", stats.get("changed") == 1 and unit_state() == before,
          (stats, result, unit_state()))
finally:
    shutil.rmtree(work, ignore_errors=True)
finish()
