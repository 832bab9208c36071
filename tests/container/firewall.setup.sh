# chrony inside a container: it may not set the clock (no CAP_SYS_TIME, and
# the machine's clock is not the container's to set), so it runs with -x,
# which leaves the clock alone and still serves time.
mkdir -p "$container_path/etc/systemd/system/chrony.service.d"
printf '[Unit]\nConditionCapability=\n' \
  >"$container_path/etc/systemd/system/chrony.service.d/container.conf"
sed -i 's/^DAEMON_OPTS="\(.*\)"/DAEMON_OPTS="\1 -x"/' "$container_path/etc/default/chrony"
container_exec systemctl daemon-reload
container_exec systemctl restart chrony
container_exec systemctl is-active --quiet firewalld
