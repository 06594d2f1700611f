// Node's side of the URL parse benchmark: parses every case of a corpus
// file ({"input": ..., "base": ...} per line) ITER times with new URL(),
// reading .href, and prints {"urls_per_second": N, "parsed": n, ...}.
// One untimed pass first lets the JIT settle.
//
//   node bench/url_node.mjs FILE ITER

import { readFileSync } from 'node:fs';

const [file, iterText] = process.argv.slice(2);
const iterations = Number(iterText);
if (!file || !Number.isInteger(iterations) || iterations <= 0) {
  console.error('usage: node bench/url_node.mjs FILE ITER');
  process.exit(2);
}
const cases = readFileSync(file, 'utf8')
  .split('\n')
  .filter((l) => l.trim() !== '')
  .map((l) => {
    const { input, base = null } = JSON.parse(l);
    return { input, base: base ?? undefined };
  });

function pass() {
  let parsed = 0;
  let hrefBytes = 0;
  for (const c of cases) {
    try {
      const u = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
      hrefBytes += u.href.length;
      parsed++;
    } catch {
      // a failing case costs its parse all the same
    }
  }
  return { parsed, hrefBytes };
}

const { parsed } = pass();
let hrefBytes = 0;
const start = process.hrtime.bigint();
for (let i = 0; i < iterations; i++) hrefBytes += pass().hrefBytes;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;

console.log(
  JSON.stringify({
    urls_per_second: Math.floor((cases.length * iterations) / seconds),
    parsed,
    inputs: cases.length,
    iterations,
    seconds,
    href_bytes: hrefBytes,
  }),
);
