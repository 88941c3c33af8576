# Sourced by the node benchmarks: a work folder that goes, with the processes in PIDS, when the
# script ends; free_port; and nginx (4 workers, access log to a file) serving the sites h0 ..
# h<n-1> as server_name blocks on one port, each rooted at <sites>/h<i>.

WORK=$(mktemp -d)
chmod a+rx "$WORK"  # nginx's workers may run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx_sites <folder> <port> <sites folder> <count>: starts it in the background, sets
# NGINX_PID, and returns once h0.test answers.
nginx_sites() {
  local dir=$1 port=$2 sites=$3 n=$4
  mkdir -p "$dir/logs"
  {
    cat <<CONF
worker_processes 4;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log $dir/logs/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100;
  types { text/plain txt; }
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
CONF
    for i in $(seq 0 $((n - 1))); do
      echo "  server { listen 127.0.0.1:$port; server_name h$i.test; root $sites/h$i; }"
    done
    echo "}"
  } >"$dir/nginx.conf"
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -H 'Host: h0.test' "http://127.0.0.1:$port/small.txt" && return 0
    sleep 0.1
  done
}
