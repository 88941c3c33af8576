// Prints what @huggingface/gguf reads from a GGUF file, in the form of `qvm_gguf_tool dump`:
// the header, the typed metadata in file order and the tensor directory; 64-bit integers as
// decimal strings, shapes fastest first.
//   node gguf_dump.mjs <file>
import { gguf } from "@huggingface/gguf";

const path = process.argv[2];
const { typedMetadata, tensorInfos, tensorDataOffset } = await gguf(path, { allowLocalFile: true, typedMetadata: true });

const plain = (v) => (typeof v === "bigint" ? v.toString() : Array.isArray(v) ? v.map(plain) : v);
const header = new Set(["version", "tensor_count", "kv_count"]);
const metadata = [];
for (const [key, entry] of Object.entries(typedMetadata)) {
  if (header.has(key)) continue;
  const e = { key, type: entry.type, value: plain(entry.value) };
  if (entry.subType !== undefined) e.subType = entry.subType;
  metadata.push(e);
}
const out = {
  version: Number(typedMetadata.version.value),
  tensor_data_offset: tensorDataOffset.toString(),
  metadata,
  tensors: tensorInfos.map((t) => ({
    name: t.name,
    n_dims: t.n_dims,
    shape: t.shape.map((d) => d.toString()),
    dtype: t.dtype,
    offset: t.offset.toString(),
  })),
};
console.log(JSON.stringify(out));
