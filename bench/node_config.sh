# The node of the static-file benchmarks: write_node_config <work folder> <host domain> <port>
# writes <work>/node/server.json with one host, h0, serving <work>/site, its settings in the
# site folder's private part (never served): one listener, 64 workers for 64 connections and
# no per-client limit in the way. With DEFAULT_POOLS=1 the node's and the host's pools keep their
# defaults (32 workers, 64 places to wait); only the per-client limit is raised.
write_node_config() {
  local front='"workers": 16, "queue": 256, ' host='"workers": 64, "queue": 256, '
  if [ "${DEFAULT_POOLS:-}" = 1 ]; then front="" host=""; fi
  rm -rf "$1/node"
  mkdir -p "$1/node" "$1/site/private/config"
  cat >"$1/node/server.json" <<JSON
{"schema": 1, "hosts": [{"name": "h0", "root": "$1/site"}],
 "defaults": {${front}"per_ip": {"connections": 10000}}}
JSON
  cat >"$1/site/private/config/host.json" <<JSON
{"schema": 1, "name": "h0", "domains": ["$2"], "listen": {"http": ["127.0.0.1:$3"]},
 ${host}"per_ip": {"connections": 10000}}
JSON
}
