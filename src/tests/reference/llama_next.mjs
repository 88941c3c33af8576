// The reference engine (node-llama-cpp, its prebuilt CPU binary only) as a black box.
//   node llama_next.mjs top <jobs.json>
//     for each job {"model": path, "ids": [...], "count": n} of the file, loads the model,
//     evaluates the ids on a fresh sequence (two threads) and gives the n most likely next ids
//     with their probabilities, most likely first; prints the list as JSON: [[[id, p], ...], ...]
//   node llama_next.mjs bench <model.gguf> <id,id,...> <threads> <rounds>
//     times evaluating the ids on a fresh sequence (prefill) and one more id on its cache
//     (step), each `rounds` times, and prints {"prefill": [s, ...], "step": [s, ...], "rss_mib": n}
import { getLlama } from "node-llama-cpp";
import { readFileSync } from "node:fs";

const [mode, ...args] = process.argv.slice(2);
if (!((mode === "top" && args.length === 1) || (mode === "bench" && args.length === 4))) {
  console.error("usage: llama_next.mjs top <jobs.json> | bench <model.gguf> <ids> <threads> <rounds>");
  process.exit(2);
}

const llama = await getLlama({ gpu: false, build: "never", logLevel: "error" });

// The ids with the next-token probabilities asked for on the last one; no sampling options.
const withNext = (ids) => ids.map((id, i) => (i === ids.length - 1 ? [id, { generateNext: { probabilities: true } }] : id));

async function open(modelPath, positions, threads) {
  const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
  const context = await model.createContext({ contextSize: Math.max(64, positions), threads, sequences: 1 });
  return { model, context, sequence: context.getSequence() };
}

async function close({ model, context }) {
  await context.dispose();
  await model.dispose();
}

if (mode === "top") {
  const results = [];
  for (const job of JSON.parse(readFileSync(args[0], "utf8"))) {
    const run = await open(job.model, job.ids.length + 8, 2);
    const out = await run.sequence.controlledEvaluate(withNext(job.ids));
    results.push([...out[job.ids.length - 1].next.probabilities.entries()].slice(0, job.count));
    await close(run);
  }
  console.log(JSON.stringify(results));
} else {
  const [modelPath, idText, threads, rounds] = args;
  const ids = idText.split(",").map(Number);
  const run = await open(modelPath, ids.length + 8, Number(threads));
  const prefill = [], step = [];
  for (let r = 0; r < Number(rounds); ++r) {
    await run.sequence.clearHistory();
    let t = process.hrtime.bigint();
    await run.sequence.controlledEvaluate(withNext(ids));
    prefill.push(Number(process.hrtime.bigint() - t) / 1e9);
    t = process.hrtime.bigint();
    await run.sequence.controlledEvaluate(withNext([ids[0]]));
    step.push(Number(process.hrtime.bigint() - t) / 1e9);
  }
  const rss = Number(/VmHWM:\s+(\d+)/.exec(readFileSync("/proc/self/status", "utf8"))[1]) / 1024;
  await close(run);
  console.log(JSON.stringify({ prefill, step, rss_mib: rss }));
}
await llama.dispose();
