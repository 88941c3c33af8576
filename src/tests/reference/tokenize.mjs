// Runs the reference tokenizer over one batch of cases, as a black box.
//   node tokenize.mjs <tokenizer.json> <tokenizer_config.json> <cases.json>
// cases.json: {"encode": [text, ...], "decode": [id, ...], "decode_lists": [[id, ...], ...]}
// Prints {"encode": [[id, ...], ...], "decode": [text, ...], "decode_lists": [text, ...]}.
// With "bench": {"texts": [...], "rounds": n} it prints the encode rate and the load time.
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [jsonPath, configPath, casesPath] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(casesPath, "utf8"));
const loadStart = process.hrtime.bigint();
const tokenizer = new Tokenizer(JSON.parse(readFileSync(jsonPath, "utf8")),
                                JSON.parse(readFileSync(configPath, "utf8")));
const loadSeconds = Number(process.hrtime.bigint() - loadStart) / 1e9;
const decodeOptions = { skip_special_tokens: false, clean_up_tokenization_spaces: false };
const out = {
  encode: (cases.encode ?? []).map((t) => tokenizer.encode(t, { add_special_tokens: false }).ids),
  decode: (cases.decode ?? []).map((id) => tokenizer.decode([id], decodeOptions)),
  decode_lists: (cases.decode_lists ?? []).map((ids) => tokenizer.decode(ids, decodeOptions)),
};
if (cases.bench) {
  let tokens = 0;
  const start = process.hrtime.bigint();
  for (let r = 0; r < cases.bench.rounds; ++r) {
    for (const t of cases.bench.texts) tokens += tokenizer.encode(t, { add_special_tokens: false }).ids.length;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  out.bench = { tokens_per_second: tokens / seconds, load_seconds: loadSeconds };
}
process.stdout.write(JSON.stringify(out));
