// Writes superseded.jsonl: the cases of the web-platform-tests snapshot in
// this folder whose expected result the URL Standard has since changed, with
// the current result from the Standard's reference implementation
// (tests/url/corpus/reference.mjs: npm whatwg-url, pinned) and the change
// that explains it. wpt_test.cpp checks those cases against the current
// result instead. A disagreement no known change explains stops the script.
//
//   node tests/url/data/gen_superseded.mjs

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { referenceVersion } from '../corpus/reference.mjs';
import { referenceFor } from '../corpus/reference_lags.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const load = (name) => JSON.parse(readFileSync(join(here, name), 'utf8')).filter((t) => typeof t === 'object');
const keys = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash', 'origin'];

const changes = [
  {
    reason:
      "spaces that end an opaque path before '?' or '#' are now kept, the last one written as %20 (they were dropped)",
    applies: (input) => /^[a-z][a-z0-9+.-]*:[^/][^?#]* [?#]/i.test(input.replace(/[\t\n\r]/g, '')),
  },
  {
    reason: "an ASCII domain is now only lower-cased, 'xn--' labels included (it went through UTS #46 ToASCII)",
    applies: (input, host) => host !== undefined && /^[\x00-\x7f]*$/.test(host) && /(^|\.)xn--/i.test(host),
  },
];

function explain(input, host) {
  const change = changes.find((c) => c.applies(input, host));
  if (!change) throw new Error(`no known change explains ${JSON.stringify(input)}`);
  return change.reason;
}

const out = [];
for (const t of load('urltestdata.json')) {
  // The right result: the reference's, or its correction where it lags.
  const { result, lag } = referenceFor({ input: t.input, base: t.base });
  const current = lag ? lag.expected : result;
  const same = t.failure ? current.failure === true : !current.failure && keys.every((k) => !(k in t) || t[k] === current[k]);
  if (same) continue;
  const host = /^[a-z]+:\/\/([^/?#]*)/i.exec(t.input)?.[1];
  out.push({ file: 'urltestdata.json', input: t.input, base: t.base, reason: explain(t.input, host), expected: current });
}
for (const t of load('toascii.json')) {
  const { result, lag } = referenceFor({ input: `https://${t.input}/x` });
  const current = lag ? lag.expected : result;
  const output = current.failure ? null : current.hostname;
  if (output === t.output) continue;
  out.push({ file: 'toascii.json', input: t.input, reason: explain(t.input, t.input), expected: output });
}
writeFileSync(join(here, 'superseded.jsonl'), out.map((o) => JSON.stringify(o) + '\n').join(''));
console.log(`whatwg-url ${referenceVersion}: ${out.length} superseded cases`);
