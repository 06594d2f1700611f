// Runs the URL Standard's reference implementation (reference.mjs: npm
// whatwg-url, pinned) over inputs.jsonl and writes, in the same order:
//   expected.jsonl           the reference's components per case, or
//                            {"failure": true}
//   known_differences.jsonl  the cases where the reference is known to be
//                            behind the Standard (reference_lags.mjs), with
//                            the reason and the right result
//
//   node tests/url/corpus/gen_expected.mjs

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { referenceVersion } from './reference.mjs';
import { referenceFor } from './reference_lags.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const lines = readFileSync(join(here, 'inputs.jsonl'), 'utf8').split('\n').filter((l) => l !== '');

const expected = [];
const known = [];
for (const line of lines) {
  const { input, base = null } = JSON.parse(line);
  const { result, lag } = referenceFor({ input, base });
  expected.push(JSON.stringify(result));
  if (lag) known.push(JSON.stringify(base === null ? { input, ...lag } : { input, base, ...lag }));
}

writeFileSync(join(here, 'expected.jsonl'), expected.join('\n') + '\n');
writeFileSync(join(here, 'known_differences.jsonl'), known.map((l) => l + '\n').join(''));
console.log(`whatwg-url ${referenceVersion}: ${expected.length} cases, ${known.length} known differences`);
