# Before the package is installed: rsync gets a configuration (Debian's unit
# starts only with one), and a unit that fails at once is installed, disabled,
# for the failed-start checks of systemd_test.py.
container_exec sh -c 'printf "[public]\n  path = /srv\n  read only = yes\n" >/etc/rsyncd.conf'
container_exec sh -c 'cat >/etc/systemd/system/qiro-test-fail.service <<UNIT
[Unit]
Description=A unit that fails as soon as it starts
[Service]
ExecStart=/bin/false
[Install]
WantedBy=multi-user.target
UNIT'
container_exec systemctl daemon-reload
