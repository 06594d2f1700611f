// Writes idna_tables.cpp (one folder up): the UTS #46 data the library's
// domain to ASCII runs on, taken from the tr46 package that the URL
// Standard's reference implementation uses (the tree pinned in
// tests/url/corpus/reference, installed into a cache folder on first use):
//   - the IDNA mapping table: status and mapping of every code point;
//   - per code point, the properties the label checks need: General
//     Category Mark, canonical combining class Virama, the joining types
//     around a zero-width non-joiner, and the bidi classes the bidi rule
//     asks about.
// The properties are read off tr46's regular expressions by testing every
// code point, so the library checks exactly the sets the reference checks.
// Also the canonical compositions of node's Unicode data (the reference
// normalizes with String.prototype.normalize), so that the library can
// compose pairs the system's ICU is too old to know.
//
//   node platform/url/tables/gen_idna_tables.mjs

import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { referenceDir } from '../../../tests/url/corpus/reference.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(referenceDir, 'package.json'));
const tr46Dir = dirname(require.resolve('tr46/package.json', { paths: [require.resolve('whatwg-url')] }));
const tr46Version = JSON.parse(readFileSync(join(tr46Dir, 'package.json'), 'utf8')).version;
const mappingTable = JSON.parse(readFileSync(join(tr46Dir, 'lib/mappingTable.json'), 'utf8'));
const regexes = require(join(tr46Dir, 'lib/regexes.js'));
const { STATUS_MAPPING } = require(join(tr46Dir, 'lib/statusMapping.js'));

// The top-level bracket classes of a regular expression's source, in order.
function classes(source) {
  const out = [];
  for (let i = 0; i < source.length; i++) {
    if (source[i] !== '[') continue;
    let j = i + 1;
    while (source[j] !== ']') j += source[j] === '\\' ? 2 : 1;
    out.push(new RegExp('^' + source.slice(i, j + 1) + '$', 'u'));
    i = j;
  }
  return out;
}

const zwnj = classes(regexes.validZWNJ.source);
const s3 = classes(regexes.bidiS3.source);
const s6 = classes(regexes.bidiS6.source);
if (zwnj.length !== 4 || s3.length !== 2 || s6.length !== 2) throw new Error('unexpected tr46 regex shapes');
const single = (re) => new RegExp('^' + re.source.replace(/^\^/, '').replace(/\$$/, '').replace(/\*$/, '') + '$', 'u');
const s2 = single(regexes.bidiS2);
const s5 = single(regexes.bidiS5);

// Bit order matches the Property enum in idna_tables.hpp.
const properties = [
  ['combining_mark', (c) => regexes.combiningMarks.test(c)],
  ['virama', (c) => regexes.combiningClassVirama.test(c)],
  ['joins_before', (c) => zwnj[0].test(c)],
  ['joins_transparent', (c) => zwnj[1].test(c)],
  ['joins_after', (c) => zwnj[3].test(c)],
  ['bidi_domain', (c) => regexes.bidiDomain.test(c)],
  ['bidi_l', (c) => regexes.bidiS1LTR.test(c)],
  ['bidi_r_or_al', (c) => regexes.bidiS1RTL.test(c)],
  ['bidi_rtl_allowed', (c) => s2.test(c)],
  ['bidi_rtl_end', (c) => s3[0].test(c)],
  ['bidi_nsm', (c) => s3[1].test(c)],
  ['bidi_en', (c) => regexes.bidiS4EN.test(c)],
  ['bidi_an', (c) => regexes.bidiS4AN.test(c)],
  ['bidi_ltr_allowed', (c) => s5.test(c)],
  ['bidi_ltr_end', (c) => s6[0].test(c)],
];
if (s3[1].source !== s6[1].source) throw new Error('the bidi rule trails different marks in S3 and S6');
if (zwnj[1].source !== zwnj[2].source) throw new Error('unexpected zero-width non-joiner context');

const propertyRuns = [];
let last = -1;
for (let cp = 0; cp <= 0x10ffff; cp++) {
  const ch = cp >= 0xd800 && cp <= 0xdfff ? null : String.fromCodePoint(cp);
  let mask = 0;
  if (ch) properties.forEach(([, test], bit) => { if (test(ch)) mask |= 1 << bit; });
  if (mask !== last) propertyRuns.push([cp, mask]);
  last = mask;
}

// Primary composites as pairs: X is NFC and its canonical decomposition
// splits into a part that composes to one code point and one more code
// point. Hangul syllables are left out: every ICU composes them.
const compositions = [];
for (let cp = 0x80; cp <= 0x10ffff; cp++) {
  if ((cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0xac00 && cp <= 0xd7a3)) continue;
  const x = String.fromCodePoint(cp);
  const parts = [...x.normalize('NFD')];
  if (parts.length < 2 || x.normalize('NFC') !== x) continue;
  const first = parts.slice(0, -1).join('').normalize('NFC');
  const second = parts[parts.length - 1];
  if ([...first].length === 1 && (first + second).normalize('NFC') === x) {
    compositions.push([first.codePointAt(0), second.codePointAt(0), cp]);
  }
}
compositions.sort((a, b) => a[0] - b[0] || a[1] - b[1]);

const statusName = Object.fromEntries(Object.entries(STATUS_MAPPING).map(([k, v]) => [v, k]));
const pool = [];
let poolSize = 0;
const poolIndex = new Map();
const mappingRows = mappingTable.map(([range, status, mapping]) => {
  const [start, end] = Array.isArray(range) ? range : [range, range];
  let offset = 0, length = 0;
  if (mapping !== undefined) {
    const bytes = Buffer.from(mapping, 'utf8');
    const key = bytes.toString('hex');
    if (!poolIndex.has(key)) {
      poolIndex.set(key, poolSize);
      pool.push(bytes);
      poolSize += bytes.length;
    }
    offset = poolIndex.get(key);
    length = bytes.length;
  }
  if (!statusName[status]) throw new Error(`unknown status ${status}`);
  return `{0x${start.toString(16)}, 0x${end.toString(16)}, Status::${statusName[status]}, ${offset}, ${length}}`;
});
const poolBytes = Buffer.concat(pool);
const poolLines = [];
for (let i = 0; i < poolBytes.length; i += 24) {
  poolLines.push('    ' + [...poolBytes.subarray(i, i + 24)].map((b) => `0x${b.toString(16).padStart(2, '0')}`).join(', ') + ',');
}

const out = `// Generated by platform/url/tables/gen_idna_tables.mjs from tr46 ${tr46Version}
// (see tables/SOURCE.md); do not edit.
// clang-format off
#include "platform/url/idna_tables.hpp"

namespace platform::url::idna_tables {

const MappingRow kMapping[] = {
${mappingRows.map((r) => '    ' + r + ',').join('\n')}
};
const std::size_t kMappingSize = sizeof(kMapping) / sizeof(kMapping[0]);

const unsigned char kMappingText[] = {
${poolLines.join('\n')}
};

const PropertyRun kProperties[] = {
${propertyRuns.map(([cp, mask]) => `    {0x${cp.toString(16)}, 0x${mask.toString(16)}},`).join('\n')}
};
const std::size_t kPropertiesSize = sizeof(kProperties) / sizeof(kProperties[0]);

const Composition kCompositions[] = {
${compositions.map(([a, b, x]) => `    {0x${a.toString(16)}, 0x${b.toString(16)}, 0x${x.toString(16)}},`).join('\n')}
};
const std::size_t kCompositionsSize = sizeof(kCompositions) / sizeof(kCompositions[0]);

const Composition kDecompositions[] = {
${[...compositions].sort((a, b) => a[2] - b[2]).map(([a, b, x]) => `    {0x${a.toString(16)}, 0x${b.toString(16)}, 0x${x.toString(16)}},`).join('\n')}
};

}  // namespace platform::url::idna_tables
`;
writeFileSync(join(here, '..', 'idna_tables.cpp'), out);
console.log(`tr46 ${tr46Version}: ${mappingRows.length} mapping rows, ${poolBytes.length} mapping bytes, ${propertyRuns.length} property runs, ${compositions.length} compositions (node ${process.version}, Unicode ${process.versions.unicode})`);
console.log('properties: ' + properties.map(([name], bit) => `${name}=${bit}`).join(' '));
