#!/usr/bin/env node
// Differential fuzzing of the URL library against node's URL.
//
// Makes inputs by mutating the corpus cases (tests/url/corpus/inputs.jsonl)
// and by assembling random URLs from pieces, runs them in batches through
// the url-json tool and through node's URL, and writes every case where the
// two disagree to fuzz-artifacts/url-diff-mismatches.jsonl. Cases where node
// lags the current parser (tests/url/corpus/node_lags.mjs) are compared with
// the corrected result instead; those whose right answer is not derived are
// skipped and the first 1000 kept for review in url-diff-mismatches-skipped.jsonl
// beside the output. A batch that crashes or hangs the tool is
// re-run case by case to find the culprits, which are saved as mismatches
// with "ours": "crash" / "timeout".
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
import { nodeLag, nodeResult } from '../tests/url/corpus/node_lags.mjs';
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
      console.log(readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n').slice(1, 19).join('\n'));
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
  'ü', '€', '\u{1F600}', '\u00ad', '\u200d', '\u200c', '\u3002', '\uff0e', '\uff41', '\ufeff', 'ß', 'ς', 'İ',
  '\ud800', '\udc00', '\u0661', '\u05d0', '\u0301',
  '%2e', '%2E', '%25', '%00', '%zz', '%', '%4', '%41', '%c3%bc', '%ff', '%2f', '%5c', '%3a', '%40', '%20',
  '..', '.', '//', '\\\\', 'xn--', 'xn--n3h', '0x', '0x7f', '0', '00', '255', '256', '4294967296',
  '[', '[::', '::1]', '[::1]', '1.2.3.4', ':80', ':65536', ':0', '@', 'u:p@', 'localhost',
  'http:', 'https://', 'file:', 'file:///', 'sc:', 'sc://', 'C:', 'C|', '/C:/', '?q', '#f', '/..', '/.',
];
const schemes = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'sc', 'quillmere', 'blob', 'data', 'mailto', 'HTTP', 'a+b.c-d'];
const hosts = ['h', 'H.Example', '1.2.3.4', '0x7f.1', '[::1]', '[1::2:3]', 'münchen.de', 'xn--n3h', '', 'a%41', '09.1', '1.2.3', 'foo.0x1'];

function makeGenerator(rand, corpus) {
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const bases = [...new Set(corpus.map((c) => c.base).filter((b) => b !== null))];
  const absolutes = corpus.filter((c) => c.base === null).map((c) => c.input);

  function mutate(text) {
    let s = text;
    const count = 1 + Math.floor(rand() * 4);
    for (let n = 0; n < count; n++) {
      const at = Math.floor(rand() * (s.length + 1));
      const op = rand();
      if (op < 0.4) s = s.slice(0, at) + pick(pieces) + s.slice(at);
      else if (op < 0.6) s = s.slice(0, at) + s.slice(at + 1 + Math.floor(rand() * 3));
      else if (op < 0.8) s = s.slice(0, at) + pick(pieces) + s.slice(at + 1);
      else if (op < 0.9) s = s.slice(0, at) + s.slice(at, at + 4) + s.slice(at);
      else s = s.slice(0, at) + s.slice(at, at + 1).toUpperCase() + s.slice(at + 1);
    }
    return s;
  }

  function assemble() {
    const parts = [pick(schemes), pick([':', '://', ':/', ':\\\\', '://'])];
    if (rand() < 0.3) parts.push(pick(['u@', 'u:p@', ':@', '@', 'ü:%zz@']));
    parts.push(pick(hosts));
    if (rand() < 0.3) parts.push(pick([':', ':80', ':0443', ':65536', ':x']));
    for (let n = Math.floor(rand() * 4); n > 0; n--) parts.push('/', pick(['a', '..', '.', '%2e%2E', 'ü', ' ', '^']));
    if (rand() < 0.4) parts.push('?', pick(['a=b', "'", ' ', 'ü', '%zz', '']));
    if (rand() < 0.4) parts.push('#', pick(['f', '`', ' ', 'ü', '%', '']));
    let s = parts.join('');
    if (rand() < 0.5) s = mutate(s);
    return s;
  }

  return () => {
    const r = rand();
    if (r < 0.55) {
      const c = pick(corpus);
      const base = rand() < 0.8 ? c.base : rand() < 0.5 ? null : pick(bases);
      return { input: mutate(c.input), base };
    }
    if (r < 0.7) {
      const c = pick(corpus);
      return { input: c.input, base: mutate(c.base ?? pick(bases)) };
    }
    if (r < 0.8) return { input: mutate(pick(absolutes)), base: null };
    return { input: assemble(), base: rand() < 0.3 ? pick(bases) : null };
  };
}

function caseLine(c) {
  return JSON.stringify(c.base === null ? { input: c.input } : { input: c.input, base: c.base });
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

// What the current parser should give: node's result, or the correction
// for a case node is known to get wrong (null: not derivable, skip it).
function expectedFor(c) {
  const node = nodeResult(c.input, c.base);
  const lag = nodeLag(node, c.input, c.base);
  if (!lag) return { node, expected: node };
  return { node, lag: lag.reason, expected: lag.expected };
}

function differs(expected, ours) {
  if (ours.error) return `tool error: ${ours.error}`;
  if (expected.failure || ours.failure) {
    if (expected.failure && ours.failure) return null;
    return expected.failure ? 'node fails, ours parses' : 'ours fails';
  }
  const fields = Object.keys(expected).filter((k) => expected[k] !== ours[k]);
  return fields.length ? `differs in ${fields.join(', ')}` : null;
}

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
  let ran = 0;
  let crashes = 0;
  // Cases node gets wrong in a way whose right answer is not derived: kept
  // for review, not counted as mismatches.
  const skipped = [];
  let skippedCount = 0;
  const record = (c, entry) => {
    const key = caseLine(c);
    if (mismatches.has(key)) return;
    mismatches.set(key, { input: c.input, base: c.base, ...entry });
    kinds.set(entry.difference, (kinds.get(entry.difference) ?? 0) + 1);
  };

  while (ran < opts.iterations && Date.now() < deadline) {
    const size = Math.min(opts.batch, opts.iterations - ran);
    const cases = Array.from({ length: size }, next);
    let outcome = runTool(opts.tool, cases);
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
      const { node, lag, expected } = expectedFor(c);
      if (ours.crashed) {
        record(c, { difference: ours.crashed, node, ours: ours.crashed });
        return;
      }
      if (expected === null) {
        skippedCount++;
        if (skipped.length < 1000) skipped.push({ input: c.input, base: c.base, lag, node, ours });
        return;
      }
      const difference = differs(expected, ours);
      if (difference) record(c, { difference, node, ...(lag ? { lag, expected } : {}), ours });
    });
    ran += size;
  }

  mkdirSync(dirname(opts.out), { recursive: true });
  writeFileSync(opts.out, [...mismatches.values()].map((m) => JSON.stringify(m) + '\n').join(''));
  const skippedOut = opts.out.replace(/(\.jsonl)?$/, '-skipped.jsonl');
  writeFileSync(skippedOut, skipped.map((m) => JSON.stringify(m) + '\n').join(''));
  const summary = {
    seed: opts.seed,
    cases: ran,
    mismatches: mismatches.size,
    crashes,
    skipped_for_review: skippedCount,
    by_difference: Object.fromEntries([...kinds].sort((a, b) => b[1] - a[1])),
    out: opts.out,
    skipped_out: skippedOut,
  };
  console.log(JSON.stringify(summary, null, 2));
  process.exitCode = mismatches.size > 0 ? 1 : 0;
}

main();
