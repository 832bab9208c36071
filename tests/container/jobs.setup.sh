# Before the package is installed: a unit whose start takes three seconds
# (its ExecStartPre sleeps), for the concurrent starts of jobs_test.py.
container_exec sh -c 'cat >/etc/systemd/system/qiro-test-slow.service <<UNIT
[Unit]
Description=A unit whose start takes a while
[Service]
ExecStartPre=/bin/sleep 3
ExecStart=/bin/sleep infinity
[Install]
WantedBy=multi-user.target
UNIT'
container_exec systemctl daemon-reload
