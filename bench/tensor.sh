#!/usr/bin/env bash
# The tensor library's products against OpenBLAS on 2 cores and on all cores, with the ratio
# ours/OpenBLAS per shape, and ours against our own AVX-VNNI forms (the widest before AVX-512). OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are unset for these runs only,
# so OpenBLAS picks its kernel for this processor; the kernel is printed. Each shape runs REPS
# times (default 3) with ours and OpenBLAS interleaved in random order, and the medians are
# compared, so a burst of load on a shared machine falls on both sides.
#   bench/tensor.sh build-bench
set -euo pipefail
build="${1:-build-bench}"
reps="${REPS:-3}"
bin="$build/bench/tensor_bench"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
all="$(nproc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for cores in 2 "$all"; do
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE taskset -c "0-$((cores - 1))" "$bin" \
    --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out/$cores.json" 2>/dev/null
done
python3 - "$out" 2 "$all" <<'PY'
import json, sys, re
folder, *cores = sys.argv[1:]
for c in cores:
    data = json.load(open(f"{folder}/{c}.json"))
    print(f"{c} cores, OpenBLAS kernel {data['context'].get('openblas_core')}")
    rate = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = re.sub(r"_median$", "", b["name"])
        who = re.match(r"BM_(ours|vnni|openblas)_", name).group(1)
        shape = re.sub(r"/real_time|/min_time:[0-9.]+|/repeats:[0-9]+", "", name.split("/", 1)[1] if "/" in name else "logits")
        kind = "logits" if "logits" in name else shape
        rate.setdefault(kind, {})[who] = b["GFLOP/s"] / 1e9 if b["GFLOP/s"] > 1e6 else b["GFLOP/s"]
    def order(kind):
        if kind == "logits":
            return (9, 0, 0)
        rows, out, inner = (int(v) for v in re.findall(r"\d+", kind))
        return ([(896, 896), (128, 896), (4864, 896), (896, 4864)].index((out, inner)), rows, 0)
    for kind, r in sorted(rate.items(), key=lambda kv: order(kv[0])):
        print(f"  {kind:24s} ours {r['ours']:6.1f} GFLOP/s  OpenBLAS {r['openblas']:6.1f}  ratio {r['ours'] / r['openblas']:.2f}"
              f"  (AVX-VNNI form {r['vnni']:6.1f}, {r['ours'] / r['vnni']:.2f}×)")
PY
