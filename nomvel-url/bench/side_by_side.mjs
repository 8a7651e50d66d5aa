// The side-by-side benchmark: times this program's parser (the url benchmark binary) and Node's built-in URL
// (`new URL(input, base).href`) over the same inputs in one run, and prints ns per URL for both and the ratio.
// Run it pinned to one core so the two are timed alike:
//   taskset -c 2 node side_by_side.mjs <url benchmark binary> <work folder> <urltestdata.json>
// Input files hold one case a line: the input, then a space and the base when there is one; bytes up to the space,
// DEL and "\" are written as "\xHH" so every input fits on one line.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { typicalUrls } from "./typical_urls.mjs";

const [binary, work, wptFile] = process.argv.slice(2);
if (!binary || !work || !wptFile) {
  console.error("usage: node side_by_side.mjs <url benchmark binary> <work folder> <urltestdata.json>");
  process.exit(2);
}

// Bytes above 0x7F are kept as they are: the line is built as bytes, not as text.
function line(input, base) {
  const parts = [];
  for (const text of base === null ? [input] : [input, base]) {
    const bytes = [];
    for (const b of Buffer.from(text, "utf8")) {
      if (b <= 0x20 || b === 0x7f || b === 0x5c) bytes.push(...Buffer.from("\\x" + b.toString(16).padStart(2, "0")));
      else bytes.push(b);
    }
    parts.push(Buffer.from(bytes));
  }
  return Buffer.concat(parts.flatMap((p, i) => (i ? [Buffer.from(" "), p] : [p])));
}

function writeCases(name, cases) {
  const path = join(work, name);
  writeFileSync(path, Buffer.concat(cases.flatMap(([input, base]) => [line(input, base), Buffer.from("\n")])));
  return path;
}

// The WPT cases that parse, with their bases: the failures measure refusal, not parsing.
function wptCases() {
  const data = JSON.parse(readFileSync(wptFile, "utf8"));
  const cases = [];
  for (const c of data) {
    if (typeof c !== "object" || c.failure) continue;
    try {
      new URL(c.input, c.base ?? undefined);
      cases.push([c.input, c.base ?? null]);
    } catch {
      // Node lags the standard on a few cases; they are left out on both sides.
    }
  }
  return cases;
}

// Node's time per URL: the best of several rounds of at least 300 ms each, after a warm-up.
function timeNode(cases) {
  let sink = 0;
  const round = (times) => {
    const start = process.hrtime.bigint();
    for (let t = 0; t < times; ++t) {
      for (const [input, base] of cases) sink += (base === null ? new URL(input) : new URL(input, base)).href.length;
    }
    return Number(process.hrtime.bigint() - start) / (times * cases.length);
  };
  let times = 1;
  while (round(times) * times * cases.length < 300e6) times *= 2;
  let best = Infinity;
  for (let r = 0; r < 5; ++r) best = Math.min(best, round(times));
  if (sink === 0) console.error("nothing was parsed");
  return best;
}

function timeOurs(file) {
  const out = execFileSync(binary, ["--benchmark_filter=BM_SideBySide", "--benchmark_format=json",
    "--benchmark_repetitions=5", "--benchmark_min_time=0.3"], { env: { ...process.env, NOMVEL_URL_BENCH_INPUTS: file } });
  const runs = JSON.parse(out).benchmarks.filter((b) => b.run_type === "iteration");
  return {
    ns: Math.min(...runs.map((b) => b.ns_per_url)),
    allocations: runs[0].allocations_per_url,
  };
}

mkdirSync(work, { recursive: true });
const sets = [
  ["typical URLs", typicalUrls().map((u) => [u, null])],
  ["WPT successful inputs", wptCases()],
];
console.log("set                      URLs   ours ns/URL  Node ns/URL  ours/Node  allocations/URL");
for (const [name, cases] of sets) {
  const file = writeCases(name.replaceAll(" ", "_") + ".txt", cases);
  const ours = timeOurs(file);
  const node = timeNode(cases);
  console.log(`${name.padEnd(22)} ${String(cases.length).padStart(6)} ${ours.ns.toFixed(1).padStart(12)} ` +
    `${node.toFixed(1).padStart(12)} ${(ours.ns / node).toFixed(2).padStart(10)} ${ours.allocations.toFixed(2).padStart(16)}`);
}
console.log("(a case with a base parses the base as well, on both sides; its allocations count too)");
