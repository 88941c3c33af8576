#!/usr/bin/env bash
# The tensor library's products against OpenBLAS on 2 cores and on all cores, with the ratio
# ours/OpenBLAS per shape. OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset for these runs only,
# so OpenBLAS picks its kernel for this processor; the kernel is printed.
#   bench/tensor.sh build-bench
set -euo pipefail
build="${1:-build-bench}"
bin="$build/bench/tensor_bench"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
all="$(nproc)"
for cores in 2 "$all"; do
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c "0-$((cores - 1))" "$bin" \
    --benchmark_format=json >"$out/$cores.json" 2>/dev/null
done
python3 - "$out" 2 "$all" <<'PY'
import json, sys, re
folder, *cores = sys.argv[1:]
for c in cores:
    data = json.load(open(f"{folder}/{c}.json"))
    print(f"{c} cores, OpenBLAS kernel {data['context'].get('openblas_core')}")
    rate = {}
    for b in data["benchmarks"]:
        who, what = re.match(r"BM_(ours|openblas)_(\w+?)(/.*)?$", b["name"]).group(1, 3) or ("", "")
        shape = re.sub(r"/real_time|/min_time:[0-9.]+", "", b["name"].split("/", 1)[1] if "/" in b["name"] else "logits")
        kind = "logits" if "logits" in b["name"] else shape
        rate.setdefault(kind, {})[who] = b["GFLOP/s"] / 1e9 if b["GFLOP/s"] > 1e6 else b["GFLOP/s"]
    for kind, r in rate.items():
        print(f"  {kind:32s} ours {r['ours']:7.1f} GFLOP/s  OpenBLAS {r['openblas']:7.1f}  ratio {r['ours'] / r['openblas']:.2f}")
PY
