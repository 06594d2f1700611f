#!/usr/bin/env node
// Differential fuzzing of the URL library against the URL Standard's
// reference implementation (npm whatwg-url, the exact version pinned in
// tests/url/corpus/reference, installed into a cache folder on first use).
//
// Makes inputs by mutating the corpus cases (tests/url/corpus/inputs.jsonl)
// and by assembling random URLs and domains from pieces (hosts with "xn--"
// labels, characters that UTS #46 maps, ignores or rejects, IPv4 and IPv6
// edge forms, opaque paths), runs them in batches through the url-json tool
// and through the reference: URL parsing, domain to ASCII, and the query
// and fragment setters. Every case where the two disagree goes to
// fuzz-artifacts/url-diff-mismatches.jsonl. Cases where the reference is
// known to be behind the Standard (tests/url/corpus/reference_lags.mjs) are
// compared with the corrected result and counted by reason. A batch that
// crashes or hangs the tool is re-run case by case to find the culprits,
// which are saved as mismatches with "ours": "crash" / "timeout".
//
//   node scripts/url-fuzz-diff.mjs [TOOL] [--seconds N] [--iterations N] [--seed N]
//                                  [--batch N] [--out FILE]
//
// TOOL defaults to build/tools/url-json. Stops after --seconds (default 60)
// or --iterations cases, whichever comes first. Exits 1 when anything
// differed or crashed, 0 otherwise.

import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { referenceVersion } from '../tests/url/corpus/reference.mjs';
import { referenceFor } from '../tests/url/corpus/reference_lags.mjs';
import { prng } from '../tests/url/corpus/prng.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

function parseArgs(argv) {
  const opts = {
    tool: join(root, 'build/tools/url-json'),
    seconds: 60,
    iterations: Infinity,
    seed: 1,
    batch: 2000,
    out: join(root, 'fuzz-artifacts/url-diff-mismatches.jsonl'),
  };
  const numeric = { '--seconds': 'seconds', '--iterations': 'iterations', '--seed': 'seed', '--batch': 'batch' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg in numeric) {
      const value = Number(argv[++i]);
      if (!Number.isFinite(value) || value <= 0) throw new Error(`${arg} needs a positive number`);
      opts[numeric[arg]] = value;
    } else if (arg === '--out') {
      opts.out = resolve(argv[++i]);
    } else if (arg === '--help' || arg === '-h') {
      console.log(readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n').slice(1, 24).join('\n'));
      process.exit(0);
    } else if (!arg.startsWith('--')) {
      opts.tool = resolve(arg);
    } else {
      throw new Error(`unknown option ${arg}`);
    }
  }
  return opts;
}


// Pieces that steer the parser into its branches: delimiters, hosts, ports,
// dot segments, escapes (valid and broken), controls and non-ASCII text.
const pieces = [
  ...':/?#[]@!$&\'()*+,;=%\\.-_~ <>"`{}|^',
  ...'aZ09xX',
  '\t', '\n', '\r', '\u0000', '\u0001', '\u001f', '\u007f', '\u00a0',
  'ü', '€', '\u{1F600}', '\u00ad', '\u200d', '\u200c', '\u3002', '\uff0e', '\uff41', '\ufeff', 'ß', 'ẞ', 'ς', 'İ',
  '\ud800', '\udc00', '\u0661', '\u05d0', '\u0301', '\u094d', '\u0628', '\u04c0', '\u10a0', '\u1c89',
  '%2e', '%2E', '%25', '%00', '%zz', '%', '%4', '%41', '%c3%bc', '%ff', '%2f', '%5c', '%3a', '%40', '%20',
  '..', '.', '//', '\\\\', 'xn--', 'XN--', 'xn--n3h', 'xn--zca', 'xn--zz-', 'xn--a', '0x', '0x7f', '0', '00',
  '255', '256', '4294967296', '[', '[::', '::1]', '[::1]', '1.2.3.4', ':80', ':65536', ':0', '@', 'u:p@',
  'localhost', 'http:', 'https://', 'file:', 'file:///', 'sc:', 'sc://', 'C:', 'C|', '/C:/', '?q', '#f',
  '/..', '/.', '  ?', '  #', ' ',
];
const schemes = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'sc', 'quillmere', 'blob', 'data', 'mailto', 'HTTP', 'a+b.c-d'];

// Characters UTS #46 treats in every way: mapped (upper case, full-width,
// compatibility forms, characters mapped since Unicode 15), deviations,
// ignored ones, disallowed ones, combining marks, joiners and their
// contexts, right-to-left letters and digits, dots that map to '.'.
const idnaChars = [
  ...'aZ09-_.',
  'ü', 'Ü', 'é', 'e\u0301', 'ß', 'ẞ', 'ς', 'Σ', 'İ', 'ı', 'ﬀ', 'Ⅻ', '㍱', 'Ⓐ', '①', '⒈', 'ｅ', 'Ｅ', '１', '０',
  '\u00ad', '\u200b', '\u2060', '\ufe0f', '\ufeff', '\u034f', '\u180b', '\u{e0100}',
  '\u200c', '\u200d', '\u094d', '\u0915', '\u0628', '\u0640', '\u064e', '\u0627', '\u0647',
  '\u05d0', '\u05d1', '\u0661', '\u0662', '\u06f1', '\u0300', '\u0345', '\u20dd',
  '\u04c0', '\u10a0', '\u10c7', '\u1c89', '\u1c90', '\u115f', '\u3164', '\u2488', '\u2474', '\u00bd',
  '\u3002', '\uff0e', '\uff61', '\u2024', '\u0000', '\u0020', '\u007f', '\u0080', '\ufffd', '\uffff',
  '\u{1F600}', '\u{10ffff}', '\u{e0001}', '\u{2fa1d}', '\u{3134a}', '\u{16d68}', '\u{1e900}', '\u{1e921}',
  // Pairs that compose canonically only in recent Unicode versions.
  '\u{105d2}', '\u0307', '\u0316', '\u{16d63}', '\u{16d67}', '\u{1611e}', '\u{1611f}', '\u{113c2}', '\u{113c9}',
];
// Valid Punycode of non-ASCII labels, Punycode that decodes to ASCII or to
// nothing, and text that is not Punycode at all.
const xnLabels = [
  'xn--mnchen-3ya', 'xn--n3h', 'xn--zca', 'xn--ls8h', 'xn--mhb', 'xn--ngba799q', 'xn--ab-uyc', 'xn--rkj',
  'xn--1ug', 'xn--a-yoc', 'xn--zn7c', 'xn--', 'xn---', 'xn--a', 'xn--a-', 'xn--abc-', 'xn--zz-', 'xn--99999999',
  'xn--7', 'xn--0', 'xn--ü', 'XN--ZCA', 'Xn--n3h', 'xn--xn--zca', 'xn--55qx5d', 'xn--caf-dma', 'xn--fa-hia',
  'xn--mxa', 'xn--4db', 'xn--1-zoc', 'xn--e1afmkfd', 'xn--wgbh1c', 'xn----', 'xn--a-ecp.ru',
];

function randomCodePoint(rand) {
  // Half from the BMP, half from the other planes; no surrogates.
  for (;;) {
    const cp = rand() < 0.5 ? 0x80 + Math.floor(rand() * 0xff80) : 0x10000 + Math.floor(rand() * 0x100000);
    if (cp < 0xd800 || cp > 0xdfff) return String.fromCodePoint(cp);
  }
}

function makeGenerator(rand, corpus) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const int = (n) => Math.floor(rand() * n);
  const bases = [...new Set(corpus.map((c) => c.base).filter((b) => b !== null))];
  const absolutes = corpus.filter((c) => c.base === null).map((c) => c.input);

  function mutate(text) {
    let s = text;
    const count = 1 + int(4);
    for (let n = 0; n < count; n++) {
      const at = int(s.length + 1);
      const op = rand();
      if (op < 0.4) s = s.slice(0, at) + pick(pieces) + s.slice(at);
      else if (op < 0.6) s = s.slice(0, at) + s.slice(at + 1 + int(3));
      else if (op < 0.8) s = s.slice(0, at) + pick(pieces) + s.slice(at + 1);
      else if (op < 0.9) s = s.slice(0, at) + s.slice(at, at + 4) + s.slice(at);
      else s = s.slice(0, at) + s.slice(at, at + 1).toUpperCase() + s.slice(at + 1);
    }
    return s;
  }

  // A label of 1-6 characters drawn from the UTS #46 list, random code
  // points and ASCII.
  function idnaLabel() {
    let label = '';
    for (let n = 1 + int(6); n > 0; n--) {
      const r = rand();
      label += r < 0.5 ? pick(idnaChars) : r < 0.75 ? randomCodePoint(rand) : pick([...'abcxyz019-']);
    }
    return label;
  }

  function ipv4() {
    const part = () => {
      const v = pick([0, 1, 7, 8, 9, 10, 127, 255, 256, 65535, 65536, 16777215, 16777216, 4294967295, 4294967296, int(300)]);
      const r = rand();
      if (r < 0.2) return '0x' + (rand() < 0.5 ? v.toString(16) : v.toString(16).toUpperCase());
      if (r < 0.35) return '0' + v.toString(8);
      if (r < 0.4) return pick(['0x', '00', '09', '08', '1e1', '0X', '0x0g', '', '-1', '+1']);
      if (r < 0.45) return [...String(v)].map((d) => String.fromCharCode(0xff10 + Number(d))).join('');
      return String(v);
    };
    const parts = Array.from({ length: 1 + int(5) }, part);
    let host = parts.join(pick(['.', '.', '.', '\u3002', '\uff0e']));
    if (rand() < 0.15) host += pick(['.', '..', '.x', '%2e']);
    if (rand() < 0.1) host = pick(['a.', 'xn--zca.', 'ü.', '.']) + host;
    return host;
  }

  function ipv6() {
    const groups = Array.from({ length: int(10) }, () => {
      const g = int(0x10000).toString(16);
      return pick([g, g.toUpperCase(), '0', '00000', 'g', '', '0000'.slice(int(4))]);
    });
    if (rand() < 0.4) groups.splice(int(groups.length + 1), 0, '');
    let body = groups.join(':');
    if (rand() < 0.3) body = pick(['::', ':', '']) + body;
    if (rand() < 0.3) body += pick(['::', ':']);
    if (rand() < 0.3) body += (body.endsWith(':') || body === '' ? '' : ':') + ipv4();
    if (rand() < 0.1) body += pick(['%25eth0', '%eth0', ']', ' ', '.']);
    return '[' + body + (rand() < 0.95 ? ']' : '');
  }

  function host() {
    const r = rand();
    if (r < 0.3) {
      const labels = Array.from({ length: 1 + int(4) }, () => (rand() < 0.4 ? pick(xnLabels) : idnaLabel()));
      return labels.join('.');
    }
    if (r < 0.45) return Array.from({ length: 1 + int(3) }, () => pick(xnLabels)).join('.') + pick(['', '.', '.com']);
    if (r < 0.65) return ipv4();
    if (r < 0.8) return ipv6();
    return pick(['h', 'H.Example', 'münchen.de', 'a%41', '09.1', '1.2.3', 'foo.0x1', 'localhost', '', 'a%C3%BC', '%E2%98%83']);
  }

  function opaquePath() {
    let path = '';
    for (let n = int(6); n > 0; n--) {
      path += pick(['a', 'b c', ' ', '  ', '\t', '%20', '%', 'ü', '\u0001', '/', '\\', '..', ':', '@', '\u007f']);
    }
    return path + pick(['', ' ', '  ', ' \t ', '']) + pick(['', '?', '#', '?q', '#f', '?q#f', ' ?x', '  #y']);
  }

  function assemble() {
    const r = rand();
    if (r < 0.25) return pick(['sc', 'mailto', 'data', 'javascript', 'web+x', 'blob']) + ':' + opaquePath();
    const parts = [pick(schemes), pick([':', '://', ':/', ':\\\\', '://', '://'])];
    if (rand() < 0.3) parts.push(pick(['u@', 'u:p@', ':@', '@', 'ü:%zz@']));
    parts.push(host());
    if (rand() < 0.3) parts.push(pick([':', ':80', ':0443', ':65536', ':x']));
    for (let n = int(4); n > 0; n--) parts.push('/', pick(['a', '..', '.', '%2e%2E', 'ü', ' ', '^']));
    if (rand() < 0.4) parts.push('?', pick(['a=b', "'", ' ', 'ü', '%zz', '']));
    if (rand() < 0.4) parts.push('#', pick(['f', '`', ' ', 'ü', '%', '']));
    let s = parts.join('');
    if (rand() < 0.3) s = mutate(s);
    return s;
  }

  function setterValue() {
    if (rand() < 0.1) return null;
    let v = '';
    for (let n = int(6); n > 0; n--) v += rand() < 0.7 ? pick(pieces) : pick(['a', 'b=c', '&', '+', ' ', "'", '"', '`', '<>']);
    return v;
  }

  return () => {
    const r = rand();
    if (r < 0.3) {
      const c = pick(corpus);
      const base = rand() < 0.8 ? c.base : rand() < 0.5 ? null : pick(bases);
      return { input: mutate(c.input), base };
    }
    if (r < 0.38) {
      const c = pick(corpus);
      return { input: c.input, base: mutate(c.base ?? pick(bases)) };
    }
    if (r < 0.43) return { input: mutate(pick(absolutes)), base: null };
    if (r < 0.68) return { input: assemble(), base: rand() < 0.2 ? pick(bases) : null };
    if (r < 0.88) {
      let domain = rand() < 0.8 ? host() : mutate(host());
      if (rand() < 0.2) domain = domain.toUpperCase();
      return { domain: domain.toWellFormed() };
    }
    const c = rand() < 0.5 ? { input: assemble(), base: null } : pick(corpus);
    return { input: c.input, base: c.base, set: rand() < 0.5 ? 'query' : 'fragment', value: setterValue() };
  };
}

function caseLine(c) {
  if (c.domain !== undefined) return JSON.stringify({ domain: c.domain });
  const line = c.base === null ? { input: c.input } : { input: c.input, base: c.base };
  if (c.set !== undefined) Object.assign(line, { set: c.set, value: c.value });
  return JSON.stringify(line);
}

// Runs the tool over the cases; an array of results, or null when the run
// crashed, hung or printed the wrong number of lines.
function runTool(tool, cases) {
  const run = spawnSync(tool, [], {
    input: cases.map(caseLine).join('\n') + '\n',
    maxBuffer: 1 << 30,
    timeout: 120_000,
    encoding: 'utf8',
  });
  if (run.error && run.error.code === 'ENOENT') throw new Error(`no url-json tool at ${tool}`);
  if (run.status !== 0 || run.error) return { failed: run.error?.code === 'ETIMEDOUT' ? 'timeout' : 'crash' };
  const lines = run.stdout.split('\n').filter((l) => l !== '');
  if (lines.length !== cases.length) return { failed: 'crash' };
  return { results: lines.map((l) => JSON.parse(l)) };
}

function differs(expected, ours) {
  if (ours.error) return `tool error: ${ours.error}`;
  if (expected.failure || ours.failure) {
    if (expected.failure && ours.failure) return null;
    return expected.failure ? 'reference fails, ours does not' : 'ours fails';
  }
  const fields = Object.keys(expected).filter((k) => expected[k] !== ours[k]);
  return fields.length ? `differs in ${fields.join(', ')}` : null;
}

const kindOf = (c) => (c.domain !== undefined ? 'domain_to_ascii' : c.set !== undefined ? `set_${c.set}` : 'parse');

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const corpus = readFileSync(join(root, 'tests/url/corpus/inputs.jsonl'), 'utf8')
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => {
      const { input, base = null } = JSON.parse(l);
      return { input, base };
    });
  const next = makeGenerator(prng(opts.seed), corpus);
  const deadline = Date.now() + opts.seconds * 1000;

  const mismatches = new Map();
  const kinds = new Map();
  const byKind = {};
  const knownDifferences = {};
  let ran = 0;
  let crashes = 0;
  const record = (c, entry) => {
    const key = caseLine(c);
    if (mismatches.has(key)) return;
    mismatches.set(key, { ...JSON.parse(key), ...entry });
    kinds.set(entry.difference, (kinds.get(entry.difference) ?? 0) + 1);
  };

  while (ran < opts.iterations && Date.now() < deadline) {
    const size = Math.min(opts.batch, opts.iterations - ran);
    const cases = Array.from({ length: size }, next);
    const outcome = runTool(opts.tool, cases);
    let results = outcome.results;
    if (!results) {
      // Find which cases break the tool.
      results = cases.map((c) => {
        const one = runTool(opts.tool, [c]);
        if (one.results) return one.results[0];
        crashes++;
        return { crashed: one.failed };
      });
    }
    cases.forEach((c, i) => {
      const ours = results[i];
      const { result, lag } = referenceFor(c);
      const kind = (byKind[kindOf(c)] ??= { cases: 0, reference_accepts: 0 });
      kind.cases++;
      if (!result.failure) kind.reference_accepts++;
      if (ours.crashed) {
        record(c, { difference: ours.crashed, reference: result, ours: ours.crashed });
        return;
      }
      const expected = lag ? lag.expected : result;
      const difference = differs(expected, ours);
      if (difference) {
        record(c, { difference, reference: result, ...(lag ? { lag: lag.reason, expected } : {}), ours });
      } else if (lag && differs(result, ours)) {
        // The reference lags here and the library gives the right result.
        knownDifferences[lag.reason] = (knownDifferences[lag.reason] ?? 0) + 1;
      }
    });
    ran += size;
  }

  mkdirSync(dirname(opts.out), { recursive: true });
  writeFileSync(opts.out, [...mismatches.values()].map((m) => JSON.stringify(m) + '\n').join(''));
  const summary = {
    reference: `whatwg-url ${referenceVersion}`,
    seed: opts.seed,
    cases: ran,
    by_kind: byKind,
    mismatches: mismatches.size,
    crashes,
    known_differences: knownDifferences,
    by_difference: Object.fromEntries([...kinds].sort((a, b) => b[1] - a[1])),
    out: opts.out,
  };
  console.log(JSON.stringify(summary, null, 2));
  process.exitCode = mismatches.size > 0 ? 1 : 0;
}

main();
