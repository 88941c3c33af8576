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

# The node of the start benchmarks: write_many_hosts <folder> <hosts> <port> writes
# <folder>/server.json with the hosts h0 .. h<n-1> at the defaults on one listener, each serving
# sites/h<i> (the sites in folders of 100, so that no folder gets too long).
write_many_hosts() {
  python3 - "$@" <<'PY'
import json, os, sys
d, n, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
hosts = []
for i in range(n):
    name = f"h{i}"
    root = f"sites/{i // 100}/{name}"
    hosts.append({"name": name, "root": root})
    os.makedirs(os.path.join(d, root, "private", "config"), exist_ok=True)
    with open(os.path.join(d, root, "private", "config", "host.json"), "w") as f:
        json.dump({"schema": 1, "name": name, "domains": [f"{name}.test"], "listen": {"http": [f"127.0.0.1:{port}"]}}, f)
    with open(os.path.join(d, root, "index.html"), "w") as f:
        f.write(f"site {name}")
with open(os.path.join(d, "server.json"), "w") as f:
    json.dump({"schema": 1, "hosts": hosts}, f)
PY
}
