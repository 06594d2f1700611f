// The URL Standard's reference implementation (npm whatwg-url, the exact
// tree pinned by reference/package-lock.json), installed on first use into
// a cache folder outside the repository, and the results the corpus and
// fuzz scripts take from it: a parse's components, domain to ASCII, and
// the query and fragment setters.
//
// Cache folder: $QUILLMERE_URL_REFERENCE_DIR, else
// ${XDG_CACHE_HOME:-~/.cache}/quillmere/whatwg-url-<version>.

import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const pinDir = join(dirname(fileURLToPath(import.meta.url)), 'reference');
export const referenceVersion = JSON.parse(readFileSync(join(pinDir, 'package.json'), 'utf8')).dependencies[
  'whatwg-url'
];

export const referenceDir = installDir();

function installDir() {
  if (process.env.QUILLMERE_URL_REFERENCE_DIR) return process.env.QUILLMERE_URL_REFERENCE_DIR;
  const cache = process.env.XDG_CACHE_HOME || join(homedir(), '.cache');
  return join(cache, 'quillmere', `whatwg-url-${referenceVersion}`);
}

// Installs the pinned tree with `npm ci` unless the cache already holds it.
function load() {
  const dir = referenceDir;
  const installed = join(dir, 'node_modules', 'whatwg-url', 'package.json');
  const lockCopy = join(dir, 'package-lock.json');
  const pinned = readFileSync(join(pinDir, 'package-lock.json'), 'utf8');
  if (!existsSync(installed) || !existsSync(lockCopy) || readFileSync(lockCopy, 'utf8') !== pinned) {
    mkdirSync(dir, { recursive: true });
    copyFileSync(join(pinDir, 'package.json'), join(dir, 'package.json'));
    copyFileSync(join(pinDir, 'package-lock.json'), lockCopy);
    // whatwg-url asks for node 22 in "engines" but runs on node 20.
    execFileSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--engine-strict=false'], {
      cwd: dir,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  }
  const require = createRequire(join(dir, 'package.json'));
  if (JSON.parse(readFileSync(installed, 'utf8')).version !== referenceVersion) {
    throw new Error(`${dir} does not hold whatwg-url ${referenceVersion}`);
  }
  const reference = { whatwg: require('whatwg-url'), misc: require('whatwg-url/lib/url-miscellaneous.js') };
  return { reference, relaxed: loadRelaxed(require) };
}

// A second, separate copy of the reference whose bidi check leaves out the
// first condition of the bidi rule (RFC 5893, section 2): a label counts as
// right-to-left when it holds an R or AL character anywhere, not only when
// it starts with one, and is held to conditions 2-4, any other label to
// 5-6. This is the check web-platform-tests' toascii.json asks for ("1.\u064A"
// is "1.xn--mhb") and the library makes; the reference fails that case.
function loadRelaxed(require) {
  const saved = { ...require.cache };
  for (const key of Object.keys(require.cache)) delete require.cache[key];
  try {
    const regexes = require(require.resolve('tr46/lib/regexes.js', { paths: [require.resolve('whatwg-url')] }));
    const original = { ...regexes };
    const rtlChar = new RegExp(original.bidiS1RTL.source, 'u');
    const rtl = (label) => rtlChar.test(label);
    // tr46 asks S1LTR/S1RTL about the first code point only, then S2-S4
    // (right-to-left) or S5-S6 about the whole label: always take the
    // right-to-left branch and pick the conditions by the whole label.
    regexes.bidiS1LTR = { test: () => false };
    regexes.bidiS1RTL = { test: () => true };
    regexes.bidiS2 = { test: (l) => (rtl(l) ? original.bidiS2.test(l) : original.bidiS5.test(l)) };
    regexes.bidiS3 = { test: (l) => (rtl(l) ? original.bidiS3.test(l) : original.bidiS6.test(l)) };
    regexes.bidiS4EN = { test: (l) => rtl(l) && original.bidiS4EN.test(l) };
    regexes.bidiS4AN = { test: (l) => rtl(l) && original.bidiS4AN.test(l) };
    return { whatwg: require('whatwg-url'), misc: require('whatwg-url/lib/url-miscellaneous.js') };
  } finally {
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    Object.assign(require.cache, saved);
  }
}

const { reference, relaxed } = load();

function components(u) {
  return {
    href: u.href,
    origin: u.origin,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    host: u.host,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
  };
}

function parseRef(input, base, impl = reference) {
  const { whatwg } = impl;
  try {
    return base === null || base === undefined ? new whatwg.URL(input) : new whatwg.URL(input, base);
  } catch {
    return null;
  }
}

// The reference's URL as the plain object url-json prints, or {failure: true}.
export function referenceResult(input, base = null, impl = reference) {
  const u = parseRef(input, base, impl);
  return u ? components(u) : { failure: true };
}

// The URL after setting its query (null: removing it) or fragment the way
// the library's set_query / set_fragment do: the text is the whole query or
// fragment, without the leading '?' or '#'.
export function referenceSet(input, base, setter, value, impl = reference) {
  const u = parseRef(input, base, impl);
  if (!u) return { failure: true };
  if (setter === 'query') u.search = value === null ? '' : '?' + value;
  else if (setter === 'fragment') u.hash = value === null ? '' : '#' + value;
  else throw new Error(`no setter ${setter}`);
  return components(u);
}

// Domain to ASCII (not strict) of a domain already percent-decoded:
// {ascii} or {failure: true}.
export function referenceDomainToAscii(domain, impl = reference) {
  const { misc } = impl;
  const result = misc.domainParser(domain);
  return result === misc.failure ? { failure: true } : { ascii: result };
}

// The implementations to pass as `impl`: the reference itself, and the copy
// with the relaxed bidi check (see loadRelaxed).
export const implementations = { reference, relaxedBidi: relaxed };
