#!/usr/bin/env python3
"""The Qwen2 forward pass in float64 with numpy, on a GGUF file of F32 tensors, compared with
the float32 results a test wrote.

    forward_reference.py MODEL.gguf IDS(comma-separated) RESULTS_DIR [ADAPTER.safetensors STRENGTH]

With an adapter (F32 tensors), every projection that has a pair in a block adds
strength · alpha_over_rank · (input · Aᵀ) · Bᵀ.
RESULTS_DIR holds hidden_<i>.f32 (n_layers + 1), attn_<i>.f32 (per block) and logits.f32
(every row of the last hidden state). Exits 1 naming the first result out of tolerance."""
import json
import struct
import sys

import numpy as np

TOLERANCE = 2e-5  # relative to the largest magnitude of each result


def read_gguf(path):
    data = open(path, "rb").read()
    pos = 0

    def take(fmt):
        nonlocal pos
        v = struct.unpack_from("<" + fmt, data, pos)
        pos += struct.calcsize("<" + fmt)
        return v[0]

    def string():
        nonlocal pos
        n = take("Q")
        s = data[pos:pos + n].decode()
        pos += n
        return s

    scalars = {0: "B", 1: "b", 2: "H", 3: "h", 4: "I", 5: "i", 6: "f", 7: "?", 10: "Q", 11: "q", 12: "d"}

    def value(t):
        if t in scalars:
            return take(scalars[t])
        if t == 8:
            return string()
        if t == 9:
            inner, n = take("I"), take("Q")
            return [value(inner) for _ in range(n)]
        raise SystemExit(f"unknown metadata type {t}")

    assert data[:4] == b"GGUF"
    pos = 4
    take("I")
    n_tensors, n_kv = take("Q"), take("Q")
    meta = {}
    for _ in range(n_kv):
        key = string()
        meta[key] = value(take("I"))
    infos = []
    for _ in range(n_tensors):
        name = string()
        dims = [take("Q") for _ in range(take("I"))]
        kind, offset = take("I"), take("Q")
        infos.append((name, dims, kind, offset))
    align = meta.get("general.alignment", 32)
    start = (pos + align - 1) // align * align
    tensors = {}
    for name, dims, kind, offset in infos:
        if kind != 0:
            raise SystemExit(f"{name}: the reference reads F32 tensors only")
        count = int(np.prod(dims)) if dims else 1
        t = np.frombuffer(data, dtype="<f4", count=count, offset=start + offset).astype(np.float64)
        tensors[name] = t.reshape(list(reversed(dims)))
    return meta, tensors


def read_adapter(path):
    data = open(path, "rb").read()
    n = struct.unpack_from("<Q", data, 0)[0]
    header = json.loads(data[8:8 + n])
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        if entry["dtype"] != "F32":
            raise SystemExit(f"{name}: the reference reads F32 adapters only")
        begin, end = entry["data_offsets"]
        t = np.frombuffer(data[8 + n + begin:8 + n + end], dtype="<f4").astype(np.float64)
        out[name] = t.reshape(entry["shape"])
    return out


def rms_norm(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def forward(meta, t, ids, adapter=None, strength=0.0):
    heads = meta["qwen2.attention.head_count"]
    kv_heads = meta["qwen2.attention.head_count_kv"]
    d = meta["qwen2.embedding_length"]
    layers = meta["qwen2.block_count"]
    eps = meta["qwen2.attention.layer_norm_rms_epsilon"]
    theta = meta["qwen2.rope.freq_base"]
    hd = d // heads
    half = hd // 2
    n = len(ids)
    angle = np.arange(n)[:, None] * (1.0 / theta ** (2.0 * np.arange(half) / hd))[None, :]
    cos, sin = np.cos(angle), np.sin(angle)

    def rope(x):  # heads × n × hd
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * cos - b * sin, a * sin + b * cos], axis=-1)

    x = t["token_embd.weight"][ids]
    hidden, attn = [x], []
    mask = np.triu(np.ones((n, n), dtype=bool), 1)
    scale = strength * float(adapter["alpha_over_rank"].ravel()[0]) if adapter else 0.0

    for i in range(layers):
        w = lambda s: t[f"blk.{i}.{s}"]

        def lora(x_in, target):
            a = adapter.get(f"layers.{i}.{target}.a") if adapter else None
            if a is None:
                return 0.0
            return scale * ((x_in @ a.T) @ adapter[f"layers.{i}.{target}.b"].T)

        h = rms_norm(x, w("attn_norm.weight"), eps)
        q = h @ w("attn_q.weight").T + lora(h, "q") + w("attn_q.bias")
        k = h @ w("attn_k.weight").T + lora(h, "k") + w("attn_k.bias")
        v = h @ w("attn_v.weight").T + lora(h, "v") + w("attn_v.bias")
        q = rope(q.reshape(n, heads, hd).transpose(1, 0, 2))
        k = rope(k.reshape(n, kv_heads, hd).transpose(1, 0, 2))
        v = v.reshape(n, kv_heads, hd).transpose(1, 0, 2)
        rep = heads // kv_heads
        k, v = np.repeat(k, rep, axis=0), np.repeat(v, rep, axis=0)
        s = q @ k.transpose(0, 2, 1) / np.sqrt(hd)
        s[:, mask] = -np.inf
        p = np.exp(s - s.max(axis=-1, keepdims=True))
        p /= p.sum(axis=-1, keepdims=True)
        y = (p @ v).transpose(1, 0, 2).reshape(n, d)
        x = x + y @ w("attn_output.weight").T + lora(y, "o")
        h2 = rms_norm(x, w("ffn_norm.weight"), eps)
        g = h2 @ w("ffn_gate.weight").T + lora(h2, "gate")
        u = h2 @ w("ffn_up.weight").T + lora(h2, "up")
        act = g / (1 + np.exp(-g)) * u
        x = x + act @ w("ffn_down.weight").T + lora(act, "down")
        hidden.append(x)
        attn.append(p)
    out = t.get("output.weight", t["token_embd.weight"])
    logits = rms_norm(x, t["output_norm.weight"], eps) @ out.T
    return hidden, attn, logits


def main():
    meta, tensors = read_gguf(sys.argv[1])
    ids = [int(i) for i in sys.argv[2].split(",")]
    results = sys.argv[3]
    adapter = read_adapter(sys.argv[4]) if len(sys.argv) > 4 else None
    strength = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    hidden, attn, logits = forward(meta, tensors, ids, adapter, strength)
    expected = [(f"hidden_{i}", h) for i, h in enumerate(hidden)]
    expected += [(f"attn_{i}", a) for i, a in enumerate(attn)] + [("logits", logits)]
    for name, ref in expected:
        ours = np.fromfile(f"{results}/{name}.f32", dtype="<f4").astype(np.float64)
        if ours.size != ref.size:
            sys.exit(f"{name}: {ours.size} values, the reference has {ref.size}")
        worst = np.max(np.abs(ours - ref.ravel()))
        bound = TOLERANCE * max(1.0, np.max(np.abs(ref)))
        if not worst <= bound:
            sys.exit(f"{name}: differs from the reference by {worst}, over {bound}")
    print(f"{len(expected)} results within {TOLERANCE} of the reference")


if __name__ == "__main__":
    main()
