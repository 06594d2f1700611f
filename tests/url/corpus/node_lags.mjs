// Where node 20's URL gives another answer than the current WHATWG URL
// parser, and what the right answer is. nodeLag() looks at a case and
// node's result for it; when node is wrong it returns the reasons and the
// expected result: the components with node's mistakes corrected, a
// failure, or null when the right answer cannot be derived from node's
// (such cases are only skipped). Used by gen_expected.mjs to write
// known_differences.jsonl and by scripts/url-fuzz-diff.mjs.

import { domainToUnicode } from 'node:url';

const specialProtocols = new Set(['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:']);
const schemePrefix = /^[A-Za-z][A-Za-z0-9+\-.]*:/;
const singleDot = /^(\.|%2e)$/i;
const doubleDot = /^(\.|%2e)(\.|%2e)$/i;
const doubleDotInInput = /(^|[/\\])(\.|%2e)(\.|%2e)([/\\?#]|$)/i;

// node's URL as the plain object url-json prints, or {failure: true}.
export function nodeResult(input, base = null) {
  let u;
  try {
    u = base === null || base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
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

// The input as the parser sees it: leading and trailing C0 controls and
// spaces stripped, tabs and newlines removed.
export function cleanInput(input) {
  return input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
}

// Whether the URL has an opaque path ("mailto:x"). Only a URL without
// authority and with a path not starting with '/' serializes that way; "sc:"
// (an empty opaque path) included.
export function hasOpaquePath(u) {
  return !u.href.slice(u.protocol.length).startsWith('/');
}

// Index of the end of the path in href: the first '?' or '#' (neither can
// appear unescaped before it), else the end.
function pathEnd(href) {
  const ends = [href.indexOf('?'), href.indexOf('#')].filter((i) => i >= 0);
  return ends.length ? Math.min(...ends) : href.length;
}

// u with another pathname, href rebuilt to match: a hierarchical path that
// starts with "//" and has no authority before it is written after "/.".
function withPathname(u, pathname) {
  const end = pathEnd(u.href);
  const start = end - u.pathname.length;
  if (u.href.slice(start, end) !== u.pathname) throw new Error(`cannot locate path in ${u.href}`);
  let head = u.href.slice(0, start);
  if (head === u.protocol + '/.') head = u.protocol;
  if (head === u.protocol && !hasOpaquePath(u) && pathname.startsWith('//')) head += '/.';
  return { ...u, pathname, href: head + pathname + u.href.slice(end) };
}

// The path with its "." and ".." segments resolved the way the parser
// resolves them while reading a path.
function resolveDots(pathname, isFile) {
  const segments = pathname.split('/').slice(1);
  const out = [];
  segments.forEach((segment, i) => {
    const last = i === segments.length - 1;
    if (doubleDot.test(segment)) {
      if (!(isFile && out.length === 1 && /^[A-Za-z]:$/.test(out[0]))) out.pop();
      if (last) out.push('');
    } else if (singleDot.test(segment)) {
      if (last) out.push('');
    } else {
      out.push(segment);
    }
  });
  return '/' + out.join('/');
}

// RFC 3492 decoder; null when the text is not valid Punycode.
export function punycodeDecode(text) {
  const base = 36, tMin = 1, tMax = 26, skew = 38, damp = 700;
  const digit = (c) =>
    c >= 48 && c <= 57 ? c - 22 : c >= 65 && c <= 90 ? c - 65 : c >= 97 && c <= 122 ? c - 97 : base;
  const adapt = (delta, points, first) => {
    delta = first ? Math.floor(delta / damp) : delta >> 1;
    delta += Math.floor(delta / points);
    let k = 0;
    for (; delta > ((base - tMin) * tMax) >> 1; k += base) delta = Math.floor(delta / (base - tMin));
    return k + Math.floor(((base - tMin + 1) * delta) / (delta + skew));
  };
  const cut = text.lastIndexOf('-');
  const out = cut > 0 ? [...text.slice(0, cut)].map((c) => c.codePointAt(0)) : [];
  if (out.some((c) => c >= 0x80)) return null;
  let n = 128, i = 0, bias = 72;
  for (let pos = cut > 0 ? cut + 1 : 0; pos < text.length; ) {
    const oldi = i;
    for (let w = 1, k = base; ; k += base) {
      if (pos >= text.length) return null;
      const d = digit(text.charCodeAt(pos++));
      if (d >= base) return null;
      i += d * w;
      const t = k <= bias ? tMin : k >= bias + tMax ? tMax : k - bias;
      if (d < t) break;
      w *= base - t;
      if (i > 0x7fffffff || w > 0x7fffffff) return null;
    }
    bias = adapt(i - oldi, out.length + 1, oldi === 0);
    n += Math.floor(i / (out.length + 1));
    i %= out.length + 1;
    if (n > 0x10ffff) return null;
    out.splice(i++, 0, n);
  }
  return String.fromCodePoint(...out);
}

// Bidi class of a code point, for the characters whose class is certain
// here (ASCII, letters of right-to-left scripts, Arabic digits, combining
// marks, currency signs, emoji, the letters of common left-to-right
// scripts); null for any other. Checked against ICU's u_charDirection().
function bidiClass(ch) {
  if (ch <= '\u007f') {
    if (/[0-9]/.test(ch)) return 'EN';
    if (/[A-Za-z]/.test(ch)) return 'L';
    if (/[+-]/.test(ch)) return 'ES';
    if (/[,./:]/.test(ch)) return 'CS';
    if (/[#$%]/.test(ch)) return 'ET';
    return /[\u0000-\u001f\u007f]/.test(ch) ? null : 'ON';
  }
  // Marks whose class is L, and a letter whose class is ON.
  if (/[\u0CBF\u0CC6\uA67F\u{11A07}\u{11A08}\u{11C3F}]/u.test(ch)) return null;
  if (/[\p{Mn}\p{Me}]/u.test(ch)) return 'NSM';
  if (ch === '\u200c' || ch === '\u200d') return 'BN';
  if (/[\u0660-\u0669\u066B\u066C]/u.test(ch)) return 'AN';
  if (/[\u06F0-\u06F9]/u.test(ch)) return 'EN';
  if (/(?=\p{L})[\p{Script=Hebrew}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u.test(ch)) {
    return 'R';
  }
  if (/(?=\p{L})[\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}]/u.test(ch)) return 'AL';
  if (/\p{Sc}/u.test(ch)) return /[\u060B\u07FE\u07FF\uFDFC\u{1ECB0}]/u.test(ch) ? null : 'ET';
  if (/\p{Extended_Pictographic}/u.test(ch)) {
    return /[\u2139\u24C2\u3297\u3299\u{1F100}-\u{1F2FF}]/u.test(ch) ? null : 'ON';
  }
  const ltrScript =
    /[\p{Script=Latin}\p{Script=Greek}\p{Script=Cyrillic}\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Devanagari}\p{Script=Thai}]/u;
  if (/[\p{L}\p{Nd}]/u.test(ch) && ltrScript.test(ch)) return 'L';
  return null;
}

// The bidi rule (RFC 5893, section 2) for one label of a bidi domain name,
// without its first condition: a label is right-to-left when it holds an R
// or AL character, else left-to-right. Every label that fails this fails
// the full rule too, so node accepting it is wrong either way; the first
// condition alone would also reject "1" in "1.\u064A", which domain-to-ASCII
// accepts. A label with characters of uncertain class is judged only when
// it mixes R or AL with L, which no label may.
function breaksBidiRule(label) {
  const classes = [...label].map(bidiClass);
  const rtl = classes.includes('R') || classes.includes('AL');
  if (classes.includes(null)) return rtl && classes.includes('L');
  let lastIndex = classes.length - 1;
  while (lastIndex >= 0 && classes[lastIndex] === 'NSM') lastIndex--;
  if (lastIndex < 0) return true;
  const last = classes[lastIndex];
  if (rtl) {
    const allowed = new Set(['R', 'AL', 'AN', 'EN', 'ES', 'CS', 'ET', 'ON', 'BN', 'NSM']);
    if (!classes.every((c) => allowed.has(c))) return true;
    if (!['R', 'AL', 'EN', 'AN'].includes(last)) return true;
    return classes.includes('EN') && classes.includes('AN');
  }
  const allowed = new Set(['L', 'EN', 'ES', 'CS', 'ET', 'ON', 'BN', 'NSM']);
  return !classes.every((c) => allowed.has(c)) || !(last === 'L' || last === 'EN');
}

// Code points whose canonical combining class is Virama (9).
const viramas = new Set([
  0x094d, 0x09cd, 0x0a4d, 0x0acd, 0x0b4d, 0x0bcd, 0x0c4d, 0x0ccd, 0x0d3b, 0x0d3c, 0x0d4d, 0x0dca, 0x0e3a,
  0x0eba, 0x0f84, 0x1039, 0x103a, 0x1714, 0x1715, 0x1734, 0x17d2, 0x1a60, 0x1b44, 0x1baa, 0x1bab, 0x1bf2,
  0x1bf3, 0x2d7f, 0xa806, 0xa82c, 0xa8c4, 0xa953, 0xa9c0, 0xaaf6, 0xabed, 0x10a3f, 0x11046, 0x11070,
  0x1107f, 0x110b9, 0x11133, 0x11134, 0x111c0, 0x11235, 0x112ea, 0x1134d, 0x11442, 0x114c2, 0x115bf,
  0x1163f, 0x116b6, 0x1172b, 0x11839, 0x1193d, 0x1193e, 0x119e0, 0x11a34, 0x11a47, 0x11a99, 0x11c3f,
  0x11d44, 0x11d45, 0x11d97, 0x11f41, 0x11f42,
]);
const joiningScripts =
  /[\p{Script=Arabic}\p{Script=Syriac}\p{Script=Nko}\p{Script=Mongolian}\p{Script=Adlam}\p{Script=Manichaean}\p{Script=Phags_Pa}\p{Script=Hanifi_Rohingya}\p{Script=Sogdian}\p{Script=Psalter_Pahlavi}\p{Script=Mandaic}\p{Script=Old_Uyghur}\p{Script=Chorasmian}]/u;

function domainLabels(u) {
  if (!specialProtocols.has(u.protocol) || u.hostname === '' || u.hostname.startsWith('[')) return [];
  return u.hostname.split('.');
}

// Rules whose right answer is a failure.
const failureRules = [
  {
    reason:
      "relative input not starting with '#' against a base with an opaque path: node resolves some (those holding a '#'); the parser fails",
    applies: (u, c) => {
      if (c.base === null) return false;
      const input = cleanInput(c.input);
      if (schemePrefix.test(input) || input.startsWith('#')) return false;
      const base = nodeResult(c.base);
      return !base.failure && hasOpaquePath(base);
    },
  },
  {
    reason:
      "an 'xn--' label that is not valid Punycode or decodes to ASCII only: node accepts it; domain-to-ASCII rejects it",
    applies: (u) =>
      domainLabels(u).some((label) => {
        if (!label.startsWith('xn--')) return false;
        const decoded = punycodeDecode(label.slice(4));
        return decoded === null || /^[\u0000-\u007f]*$/.test(decoded);
      }),
  },
  {
    reason:
      'a host with right-to-left text or Arabic digits and a label that breaks the bidi rule: node accepts it; domain-to-ASCII rejects it',
    applies: (u) => {
      const labels = domainLabels(u).map((label) => domainToUnicode(label) || label);
      const bidiDomain = labels.some((label) => [...label].some((ch) => ['R', 'AL', 'AN'].includes(bidiClass(ch))));
      return bidiDomain && labels.some((label) => label !== '' && breaksBidiRule(label));
    },
  },
  {
    reason:
      'a zero-width joiner or non-joiner without the context that allows it (a virama before it, or joining letters around a non-joiner): node accepts it; domain-to-ASCII rejects it',
    applies: (u) =>
      domainLabels(u).some((ascii) => {
        const label = [...(domainToUnicode(ascii) || ascii)];
        // Joining letters: a non-joiner between them may be allowed.
        const joiningScript = label.some((ch) => /\p{L}/u.test(ch) && joiningScripts.test(ch));
        return label.some((ch, i) => {
          if (ch !== '\u200c' && ch !== '\u200d') return false;
          const noVirama = i === 0 || !viramas.has(label[i - 1].codePointAt(0));
          return noVirama && (ch === '\u200d' || !joiningScript);
        });
      }),
  },
];

// Rules where node is wrong but the right answer is not derived.
const unknownRules = [
  {
    reason:
      "a file path whose first segment starts with a drive letter but is longer ('C:x'): node treats it as a drive letter",
    applies: (u, c) => {
      if (u.protocol !== 'file:') return false;
      const first = u.pathname.split('/')[1] ?? '';
      if (!/^[A-Za-z][:|]./.test(first)) return false;
      if (doubleDotInInput.test(cleanInput(c.input))) return true;
      if (c.base === null) return false;
      const base = nodeResult(c.base);
      return base.protocol === 'file:' && base.pathname.split('/')[1] === first;
    },
  },
];

// Rules that correct node's components.
const fixRules = [
  {
    reason: "'.' or '..' segments left in a path (node skips them when the path's first '/.' starts no such segment)",
    applies: (u) =>
      !hasOpaquePath(u) && u.pathname.split('/').slice(1).some((s) => singleDot.test(s) || doubleDot.test(s)),
    fix: (u) => withPathname(u, resolveDots(u.pathname, u.protocol === 'file:')),
  },
  {
    reason: "a '..' that empties a non-special path: node leaves no path; the parser keeps one empty segment (path '/')",
    applies: (u, c) => {
      if (u.pathname !== '') return false;
      let rest = cleanInput(c.input).replace(schemePrefix, '');
      if (rest.startsWith('//')) rest = rest.slice(2).replace(/^[^/?#]*/, '');
      return /(^|\/)(\.|%2e)(\.|%2e)$/i.test(rest.replace(/[?#].*$/s, ''));
    },
    fix: (u) => withPathname(u, '/'),
  },
  {
    reason: "'^' in a path: node keeps it raw; the parser percent-encodes it as %5E",
    applies: (u) => !hasOpaquePath(u) && u.pathname.includes('^'),
    fix: (u) => withPathname(u, u.pathname.replaceAll('^', '%5E')),
  },
  {
    reason: "spaces ending an opaque path before '?' or '#': node keeps them; the parser drops them",
    applies: (u) => hasOpaquePath(u) && u.pathname.endsWith(' ') && pathEnd(u.href) < u.href.length,
    fix: (u) => withPathname(u, u.pathname.replace(/ +$/, '')),
  },
  {
    reason: "an empty input or a lone fragment against a base with an empty query: node drops the base's '?'",
    applies: (u, c) => {
      if (c.base === null) return false;
      const base = nodeResult(c.base);
      if (base.failure) return false;
      // "http:#f" against an http: base is relative too.
      let input = cleanInput(c.input);
      const scheme = schemePrefix.exec(input)?.[0].toLowerCase();
      if (scheme === base.protocol && specialProtocols.has(scheme)) input = input.slice(scheme.length);
      if (input !== '' && !input.startsWith('#')) return false;
      const withoutFragment = (href) => href.split('#')[0];
      return withoutFragment(base.href).endsWith('?') && !withoutFragment(u.href).endsWith('?');
    },
    fix: (u) => {
      const hash = u.href.indexOf('#');
      const at = hash < 0 ? u.href.length : hash;
      return { ...u, href: u.href.slice(0, at) + '?' + u.href.slice(at) };
    },
  },
  {
    reason: "a blob: URL whose inner URL node wrongly accepts: its origin is 'null'",
    applies: (u) => {
      if (u.protocol !== 'blob:' || u.origin === 'null') return false;
      const inner = nodeResult(u.pathname);
      return nodeLag(inner, u.pathname)?.expected?.failure === true;
    },
    fix: (u) => ({ ...u, origin: 'null' }),
  },
];

// Whether node is wrong on the case (input, base) with result u; if so
// {reason, expected}, with expected the corrected components,
// {failure: true}, or null when unknown. Returns null when node is right.
export function nodeLag(u, input, base = null) {
  if (!u || u.failure) {
    // node failing where the parser succeeds is not known to happen.
    return null;
  }
  const c = { input, base };
  const reasons = [];
  if (base !== null) {
    // A base node gets wrong: go on from the right base, or fail with it.
    const baseLag = nodeLag(nodeResult(base), base);
    if (baseLag) {
      const reason = 'base: ' + baseLag.reason;
      if (!baseLag.expected || baseLag.expected.failure) return { reason, expected: baseLag.expected };
      reasons.push(reason);
      c.base = baseLag.expected.href;
      u = nodeResult(input, c.base);
      if (u.failure) return { reason: reasons.join('; '), expected: u };
    }
  }
  for (const rule of failureRules) {
    if (rule.applies(u, c)) return { reason: [...reasons, rule.reason].join('; '), expected: { failure: true } };
  }
  for (const rule of unknownRules) {
    if (rule.applies(u, c)) return { reason: [...reasons, rule.reason].join('; '), expected: null };
  }
  for (const rule of fixRules) {
    if (rule.applies(u, c)) {
      u = rule.fix(u, c);
      reasons.push(rule.reason);
    }
  }
  return reasons.length ? { reason: reasons.join('; '), expected: u } : null;
}
