# Sourced by the HTTP benchmarks: start_nginx WORK CPUS serves WORK/www on a
# free loopback port with 4 workers pinned to CPUS, as the server is, with no
# access log; sets nginx_port and nginx_pid. Needs nginx_bin.
start_nginx() {
  local work=$1 cpus=$2
  mkdir -p "$work/nginx"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
  taskset -c "$cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
    2> "$work/nginx/stderr" &
  nginx_pid=$!
  sleep 0.5
}
