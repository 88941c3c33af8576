# What the proxy and node TLS benchmarks share: a work folder and the processes started into
# PIDS, both gone on exit; a free loopback port; the CPU ticks of a list of processes.
WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cpu_ticks() {  # the user and system ticks of the processes "$@"
  local total=0
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
