// Runs node's URL over inputs.jsonl and writes, in the same order:
//   expected.jsonl           node's components per case, or {"failure": true}
//   known_differences.jsonl  the cases node gets wrong (rules in
//                            node_lags.mjs): the reason and the right result
//                            ("expected": components or {"failure": true};
//                            null when it cannot be derived, so only skipped)
//
//   node tests/url/corpus/gen_expected.mjs

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { nodeLag, nodeResult } from './node_lags.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const lines = readFileSync(join(here, 'inputs.jsonl'), 'utf8').split('\n').filter((l) => l !== '');

const expected = [];
const known = [];
for (const line of lines) {
  const { input, base = null } = JSON.parse(line);
  const result = nodeResult(input, base);
  expected.push(JSON.stringify(result));
  const lag = nodeLag(result, input, base);
  if (lag) known.push(JSON.stringify(base === null ? { input, ...lag } : { input, base, ...lag }));
}

writeFileSync(join(here, 'expected.jsonl'), expected.join('\n') + '\n');
writeFileSync(join(here, 'known_differences.jsonl'), known.map((l) => l + '\n').join(''));
console.log(`node ${process.version}: ${expected.length} cases, ${known.length} known differences`);
