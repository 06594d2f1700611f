// Writes inputs.jsonl: the URL cases the library is compared on against
// the URL Standard's reference implementation (reference.mjs). The cases are grouped by the part of the parser they drive
// (scheme, authority, host kinds, port, path, query, fragment, relative
// resolution, file URLs, opaque paths, input clean-up). Output is
// deterministic: the few sampled combinations come from a fixed-seed PRNG.
//
//   node tests/url/corpus/gen_corpus.mjs [OUT]   (default: inputs.jsonl beside this file)

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { prng } from './prng.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const outPath = process.argv[2] ?? join(here, 'inputs.jsonl');

const rand = prng(0x51e11);
const pick = (list) => list[Math.floor(rand() * list.length)];

const cases = [];
const seen = new Set();
function add(input, base = null) {
  const key = JSON.stringify([input, base]);
  if (seen.has(key)) return;
  seen.add(key);
  cases.push(base === null ? { input } : { input, base });
}
const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, '0');
const pct = (text) => [...Buffer.from(text, 'utf8')].map((b) => '%' + hex2(b)).join('');

// ---------------------------------------------------------------------------
// Schemes and the shapes that follow them.

const schemes = [
  'http', 'https', 'ws', 'wss', 'ftp', 'file',
  'quillmere', 'mailto', 'tel', 'data', 'blob', 'javascript', 'about', 'sc',
  'a+b-c.d', 'web+demo', 'x', 'HTTP', 'HtTpS', 'FILE', 'QuillMere', 'Web+Demo', 'WS',
];
const shapes = [
  '{s}://host/p?q#f', '{s}:host', '{s}:/host', '{s}:///p', '{s}://', '{s}:', '{s}:/',
  '{s}:\\\\host\\p', '{s}://user:pw@host:123/p', '{s}://HOST.Example/', '{s}:// x',
  '{s}://h/ a b ', '{s}://h/%zz/%41/%e2%82%ac', '{s}://h:80/', '{s}://h:443/', '{s}://h:21/',
  '{s}://[::1]:8080/', '{s}://1.2.3.4/', '{s}://0x7f.1/', '{s}://ex%41mple.com/', '{s}://a b/',
  '{s}://h/p/../q/./r', '{s}:?q', '{s}:#f', '{s}://h?q', '{s}://h#f', '{s}:/.//p', '{s}:////h/p',
];
for (const s of schemes) for (const shape of shapes) add(shape.replaceAll('{s}', s));

// Scheme edge cases: what is a scheme at all.
for (const input of [
  'a:', 'A:', 'a1:b', '1a:b', '+a:b', 'a+:b', 'a-:b', 'a.:b', 'a b:c', 'a_b:c', 'a%2Bb:c',
  'ä:b', 'http', 'http:', 'http:/', 'http://', 'https:', 'file:', 'file:/', 'file://',
  ':', '::', ':foo', 'http::@c:29', 'ht tp://x', 'ht\ttp://x', 'h\nttp://x/',
  'javascript:alert(1)', 'JavaScript:alert(1)', 'data:text/html,<b>hi</b>', 'data:,', 'data:;base64,AAAA',
  'data:text/plain;charset=utf-8,%E2%82%AC', 'about:blank', 'about:srcdoc', 'about:blank#top',
  'mailto:someone@example.com', 'mailto:a@b.c?subject=hi%20there&body=x', 'mailto:', 'tel:+1-555-0100',
  'tel:+31 20 123 4567', 'quillmere://auth?code=a+b&state=s', 'quillmere://workspace/abc?x=1#y',
  'quillmere:workspace', 'quillmere:', 'quillmere://', 'quillmere:///', 'QUILLMERE://AUTH/',
  'urn:isbn:0451450523', 'urn:uuid:6e8bc430-9c3a-11d9-9669-0800200c9a66',
  'blob:https://a.example/uuid', 'blob:http://a.example:8080/uuid', 'blob:https://a.example:443/x?q#f',
  'blob:file:///x', 'blob:ftp://a.example/x', 'blob:ws://a.example/x', 'blob:blob:https://a.example/x',
  'blob:', 'blob:null/uuid', 'blob:sc://a/x', 'blob:https://user:pw@a.example/x', 'blob:d3958f5c-0777-0845-9dcf-2cb28783acaf',
  'blob:https://[::1]/x', 'blob:http://0x7f.1/x', 'BLOB:HTTPS://A.EXAMPLE/X', 'blob:https:x', 'blob:%68ttps://a/x',
  'blob:  https://a.example/', 'blob:https://a.example/%20', 'blob:https://a b/', 'blob:https://a.example',
]) add(input);

// ---------------------------------------------------------------------------
// Credentials.

const userinfos = [
  'user@', 'user:@', ':pass@', ':@', '@', 'user:pass@', 'us er:pa ss@', 'u%40ser:p%3Ass@', 'a@b@',
  'a:b@c:d@', 'a:b:c@', 'u\u00e9:p\u00e9@', 'u%zz:p%@', 'u;x:p=y@', 'u/x@', 'u?x@', 'u#x@',
  'us%20er:pa%20ss@', 'us\ter:pass@', '%00:%FF@', 'u`{}|^:p"<>@', "u!$&'()*+,;=:p@",
  'USER:PASS@', 'u:p@@', '::@', 'user:p:w@', 'u\u{1F600}:p@', 'u\\x:p@', 'u[x]:p@',
];
for (const ui of userinfos) {
  for (const s of ['http', 'https', 'sc', 'ftp']) add(`${s}://${ui}host.example:8080/p`);
  add(`file://${ui}host/p`);
}
for (const input of [
  'http://@host/', 'http://:@host/', 'http://user@/', 'http://user:pass@/', 'http://@/', 'http://a@b@c/',
  'http://user@host', 'http://user:pass@host:/', 'sc://user@/', 'sc://@/', 'sc://:@h/', 'http://a:b@c\\d',
  'http://a\\b:c@d/', 'sc://a\\b:c@d/', 'http://user:pass@host.example?x', 'http://user:pass@host.example#x',
]) add(input);

// ---------------------------------------------------------------------------
// Ports.

const ports = [
  '', '0', '1', '21', '80', '443', '8080', '65535', '65536', '99999', '4294967296', '080', '00000000000080',
  '0443', '-1', '+80', '8a', 'a8', '1.0', '80 ', ' 80', '%38%30', '８０', '1e3', '0x50', '80:80', '::',
];
for (const p of ports) {
  for (const s of ['http', 'https', 'ws', 'wss', 'ftp', 'sc', 'file']) add(`${s}://host.example:${p}/p`);
}
for (const input of [
  'http://host:', 'http://host:/', 'http://host:?q', 'http://host:#f', 'http://host:\\x', 'sc://host:',
  'http://[::1]:', 'http://[::1]:0/', 'http://[::1]:65536/', 'http://1.2.3.4:8080', 'file://localhost:80/',
  'file://:80/', 'sc://:80/', 'sc://:/', 'http://:80/', 'http://:/', 'http://host:80#', 'http://host:443/',
  'https://host:80/', 'ws://host:443/', 'wss://host:80/', 'ftp://host:80/', 'http://host:8\t0/', 'http://host:8\n0/',
]) add(input);

// ---------------------------------------------------------------------------
// IPv4 in every number form, under a special scheme (parsed), a non-special
// one (kept opaque) and file.

const ipv4Hosts = [
  '1.2.3.4', '0.0.0.0', '255.255.255.255', '256.0.0.0', '1.2.3.256', '1.2.3.4.', '1.2.3.4..', '.1.2.3.4',
  '1.2.3', '1.2', '1', '0', '4294967295', '4294967296', '1.16777215', '1.16777216', '1.2.65535', '1.2.65536',
  '0x7f.0.0.1', '0x7F.0x0.0x0.0x1', '0X7f.1', '0x', '0x.0x.0x.0x', '0x0', '0xffffffff', '0x100000000',
  '0xffffffffff', '0177.0.0.1', '017700000001', '0377.0377.0377.0377', '0400.0.0.1', '08.0.0.1', '09',
  '010.010.010.010', '00000000000000000001', '0x0000000000000000000001', '1.2.3.4.5', '1.2.3.4.5.',
  '1..2.3', '1.2.3.-4', '-1.2.3.4', '1.2.3.4x', '1.2.3.x', 'x.1.2.3', 'foo.0x1', 'foo.1', 'foo.09', 'foo.0x',
  'foo.0x1.', 'foo.bar.4', '1.2.3.09', '0.0x300', '0x1.0x2.0x3.0x4', '1.0x2.03.4', '%31.%32.%33.%34',
  '%30%78%37%66.1', '１.２.３.４', '1。2。3。4', '1．2．3．4', '127.1', '127.0.1', '0x7f000001',
  '2130706433', '999999999999', '1.2.3.4%2e', '1.2.3.4%00', '1.2.3.04', '0.0.0.0x100', '4.0x1000000',
  '0..0x300/', 'a.b.c.d', '1.2.3.4 ', '0x7f.1.', '0x7g.1', 'FOO.0X1', '1e1.1.1.1',
];
for (const h of ipv4Hosts) for (const s of ['http', 'sc', 'file', 'wss']) add(`${s}://${h}/p`);

// ---------------------------------------------------------------------------
// IPv6.

const ipv6Hosts = [
  '[::]', '[::1]', '[1:2:3:4:5:6:7:8]', '[1:2:3:4:5:6:7:8:9]', '[1:2:3:4:5:6:7]', '[1::]', '[::1:2:3:4:5:6:7]',
  '[1:2:3:4:5:6:7::]', '[1:0:0:0:0:0:0:8]', '[1:0:0:2:0:0:0:8]', '[1:0:0:2:0:0:3:4]', '[0:0:1:0:0:1:0:0]',
  '[1::2::3]', '[:::]', '[:1]', '[1:]', '[::ffff:1.2.3.4]', '[::1.2.3.4]', '[1:2:3:4:5:6:1.2.3.4]',
  '[1:2:3:4:5:6:7:1.2.3.4]', '[::1.2.3]', '[::1.2.3.4.5]', '[::1.2.3.256]', '[::01.2.3.4]', '[::0x1.2.3.4]',
  '[::1.2.3.]', '[::.1.2.3]', '[::1.]', '[ABCD:EF01::1]', '[aBcD::FfFf]', '[12345::]', '[1:2:3:4:5:6:7:8%eth0]',
  '[fe80::1%25eth0]', '[fe80::1%eth0]', '[::1]x', '[::1', '::1]', '[]', '[ ::1]', '[::1 ]', '[::%31]',
  '[0000:0000::0001]', '[00000::1]', '[::ffff:127.0.0.1]', '[64:ff9b::192.0.2.33]', '[2001:db8::]',
  '[2001:DB8:0:0:8:800:200C:417A]', '[::g]', '[1:2:3:4:5:6:7:8]:80', '[v1.x]', '[::127.0.0.1]',
  '[0:0:0:0:0:0:0:0]', '[1:0::]', '[::0:1]', '[fe80::]', '[::1.2.3.4x]', '[1.2.3.4]',
];
for (const h of ipv6Hosts) for (const s of ['http', 'sc', 'file']) add(`${s}://${h}/p`);

// ---------------------------------------------------------------------------
// Internationalised and odd domain names.

const idnHosts = [
  'münchen.de', 'MÜNCHEN.DE', 'xn--mnchen-3ya.de', 'XN--MNCHEN-3YA.DE', 'ελλάδα.gr', 'παράδειγμα.δοκιμή',
  '例え.テスト', '日本語。jp', '中文．com', 'ｅｘａｍｐｌｅ．ｃｏｍ', 'ＥＸＡＭＰＬＥ.com', '\u{1F600}.example',
  '☃.net', 'xn--n3h.net', 'xn--', 'xn--a', 'xn--a.com', 'xn--zz-', 'xn--ls8h', 'xn--mnchen-3yb.de',
  'a\u00adb.com', '\u00ad', 'a\u200db.com', 'a\u200cb.com', '\u0928\u094d\u200d\u0926.com', 'faß.de',
  'FASS.de', 'ß.com', 'ς.com', 'İ.com', 'ﬀ.com', 'a\u2024b.com', 'a\uff61b.com', 'a\u3002b.com',
  'a..b.com', '.example.com', 'example.com.', 'example.com..', '-example.com', 'example-.com', 'ex--ample.com',
  'ab--cd.com', 'a_b.com', 'a.b_c.com', 'Ⓐ.com', '\u0661\u0662.com', 'اختبار.com', 'a\u0661.com',
  'x'.repeat(63) + '.com', 'x'.repeat(64) + '.com', ('abcdefghij'.repeat(25) + '.com'), 'a.b.c.d.e.f.g',
  '%C3%BC.com', '%c3%bc.com', '%E2%98%83.com', '%zz.com', '%.com', 'ex%2Fample.com', 'ex%2eample.com',
  'ex%2Eample.com', 'localhost', 'LOCALHOST', 'loCalHost.', 'xn--ls8h.com', 'xn--caf-dma.com', 'café.com',
  'cafe\u0301.com', '\u00e9.com', 'e\u0301.com', 'a\ufe0f.com', 'a\ufeffb.com', 'a\u200bb.com', 'a\u2060b.com',
  '\udfff.com', '\ud83d.com', 'a\u0000b', '\u{E0001}.com', 'a\u{10FFFF}.com', '\ufffd.com', 'xn--55qx5d.cn',
];
for (const h of idnHosts) {
  add(`https://${h}/p`);
  add(`sc://${h}/p`);
}
for (const h of idnHosts.slice(0, 30)) add(`file://${h}/p`);

// ---------------------------------------------------------------------------
// Forbidden host and domain code points, raw and percent-encoded, inside a
// host of a special, a non-special and a file URL.

const hostCodePoints = [];
for (let c = 0; c <= 0x20; c++) hostCodePoints.push(c);
for (const ch of '#%/:<>?@[\\]^|"{}`\'!$&()*+,;=~_-.') hostCodePoints.push(ch.codePointAt(0));
hostCodePoints.push(0x7f, 0xa0, 0x3000, 0xfeff);
for (const c of hostCodePoints) {
  const ch = String.fromCodePoint(c);
  for (const s of ['http', 'sc', 'file']) {
    add(`${s}://a${ch}b/p`);
    add(`${s}://a${pct(ch)}b/p`);
  }
  add(`http://${ch}/p`);
}

// ---------------------------------------------------------------------------
// Percent-encoding: every printable ASCII character, the controls and some
// non-ASCII text, one at a time in each component of a special and a
// non-special URL.

const oneChars = [];
for (let c = 0x00; c <= 0x7f; c++) oneChars.push(String.fromCharCode(c));
oneChars.push('\u00e9', '\u00ff', '\u20ac', '\u{1F600}', '\ud800', '\udc00', '\ufffd', '\u200b', '\u0080', '\u009f');
const componentShapes = [
  (s, c) => `${s}://h/a${c}b`,
  (s, c) => `${s}://h/p?a${c}b`,
  (s, c) => `${s}://h/p#a${c}b`,
  (s, c) => `${s}://u${c}v:p${c}w@h/`,
];
for (const c of oneChars) {
  for (const shape of componentShapes) {
    if (c === '^' && shape === componentShapes[0]) continue; // added once below
    add(shape('http', c));
    add(shape('sc', c));
  }
  add(`sc:a${c}b`);
}
add('http://h/a^b');
add('sc://h/a^b');

const allPrintable = ' !"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~';
const mixed = 'ü€\u{1F600}\u00a0\u0001\u007f';
for (const s of ['http', 'https', 'sc', 'file']) {
  add(`${s}://h/p?${allPrintable}`);
  add(`${s}://h/p#${allPrintable}`);
  add(`${s}://h/p?${mixed}#${mixed}`);
  add(`${s}://h/${mixed}`);
  add(`${s}://h/p?%zz%%41%e2%82%ac%E2%82%AC%2`);
  add(`${s}://h/%zz%%41%e2%82%ac%2/%`);
  add(`${s}://h/p#%zz%%41%c3%28%`);
  add(`${s}://h/p?'quoted'&a=b c&d="e"`);
  add(`${s}://h/p?<x>{y}|z\`~`);
}
add('http://h/ !"$%&\'()*+,-./:;<=>@[\\]^_`{|}~');
add('sc://h/ !"$%&\'()*+,-./:;<=>@[\\]^_`{|}~');
add(`sc:${allPrintable}`);
add(`mailto:${mixed}?${mixed}#${mixed}`);

// ---------------------------------------------------------------------------
// Input clean-up: tabs and newlines anywhere, leading and trailing C0
// controls and spaces.

for (const input of [
  '\thttp://h/', 'http://h/\t', ' http://h/ ', '\u0000http://h/\u001f', '\u0001\u0002 http://h/p \u001f\u0020',
  'h\tt\nt\rp://h\to\ns\rt/p\ta\nt\rh?q\tu\ne\rr\ty#f\tr\na\rg', 'http://h/p\n?q\n#f\n', 'http:/\t/h/',
  'http:\n//h/', 'ht\ntp://h/', 'http://user\t:pa\nss@h/', 'http://h:8\r0/', 'sc:\topaque\n', 'sc:op\naque',
  '\u000b http://h/ \u000c', '\u00a0http://h/', 'http://h/\u00a0', '\u3000http://h/', 'http://h/ ',
  '   ', '\t\n\r', '', ' \u0000 ', 'sc: x ', 'sc:x \t', '\u007fhttp://h/', 'http://h/\u007f',
  'http://h/p\u0000q', 'sc://h/p\u0000q', 'http://h/?\u0000#\u0000', 'http://\u0000/',
]) add(input);

// ---------------------------------------------------------------------------
// Backslashes.

for (const input of [
  'http:\\\\h\\a\\b', 'http:/\\h/a', 'http:\\/h/a', 'http://h\\a/b\\c', 'http://h/a\\..\\b', 'https:\\h',
  'sc:\\\\h\\a', 'sc://h\\a/b', 'sc://h/a\\b', 'sc:/a\\b', 'file:\\\\server\\share\\x', 'file:\\C:\\x',
  'file:\\\\\\C:\\x', 'http://h/p?a\\b#c\\d', 'sc://h/p?a\\b#c\\d', 'ws:\\\\h\\', '\\\\h\\p',
]) add(input);

// ---------------------------------------------------------------------------
// Dot segments in every spelling.

const dots = ['.', '..', '%2e', '%2E', '.%2e', '%2e.', '%2e%2e', '%2E%2E', '.%2E', '..%2e', '...', '%2e%2e%2e', '.a', 'a.'];
for (const d of dots) {
  for (const s of ['http', 'sc', 'file']) {
    add(`${s}://h/a/${d}/b`);
    add(`${s}://h/a/b/${d}`);
    add(`${s}://h/${d}/${d}/x`);
    add(`${s}://h/a/${d}?q`);
    add(`${s}://h/a/${d}#f`);
    add(`${s}://h/a/${d}\\b`);
  }
  add(`sc:/${d}/x`);
  add(`sc:/a/${d}`);
  add(`sc:${d}/x`);
}
for (const input of [
  'sc:/.//x', 'sc:/..//x', 'sc:/a/..//x', 'sc://h/.//x', 'sc:/././/x', 'sc:/.//', 'http://h/.//x',
  'sc:/x/..//y', 'sc:/x/../..//y', 'http://h/a/../../../..', 'http://h/..', 'http://h/.', 'http:/..//x',
  'file:///C:/..', 'file:///C:/../..', 'file:///C:/../D:/x', 'file:///C:/./x', 'file:///a/../C:/x',
]) add(input);

// ---------------------------------------------------------------------------
// file: URLs with drive letters, hosts and everything in between.

for (const input of [
  'file:///C:/x', 'file:///C|/x', 'file:///c:/x', 'file:///C:', 'file:///C|', 'file:///C:/', 'file:C:/x',
  'file:C|/x', 'file:/C:/x', 'file://C:/x', 'file://C|/x', 'file:///C:x', 'file:///C/x', 'file:///CC:/x',
  'file:///1:/x', 'file:///C%3A/x', 'file:///C%7C/x', 'file:///C:%2f', 'file://localhost/C:/x',
  'file://localhost/', 'file://localhost', 'file://LOCALHOST/x', 'file://localhost./x', 'file://localhost:80/x',
  'file://server/share/x', 'file://SERVER/share', 'file://server', 'file:///', 'file://', 'file:/', 'file:',
  'file:x', 'file:/x', 'file://x', 'file:///x', 'file:////x', 'file://///x', 'file:.', 'file:..', 'file:/..',
  'file:?q', 'file:#f', 'file://h?q', 'file://h#f', 'file:///x?q#f', 'file://user@h/x', 'file://u:p@h/x',
  'file://h:1/x', 'file://[::1]/x', 'file://1.2.3.4/x', 'file://0x7f.1/x', 'file://xn--mnchen-3ya.de/x',
  'file://münchen.de/x', 'file://%41/x', 'file:///%2e/x', 'file:///a b/%20', 'file:///C:/a/b/../../..',
  'file:/C|/../x', 'file:///./C:/x', 'file:///../C:/x', 'C:/x', 'C|/x', '/C:/x', '//C:/x', '\\\\server\\share\\x',
  'FILE:///C:/X', 'File://Host/Path', 'file:\\\\localhost\\C:\\x', 'file:/\\/C:/x',
]) add(input);

// ---------------------------------------------------------------------------
// Opaque paths: spaces, controls and what follows them.

for (const input of [
  'sc:opaque', 'sc:opa que', 'sc:opaque ', 'sc:opaque  ', 'sc:opaque  x', 'sc:opaque\u0001', 'sc:opaque\u007f',
  'sc:opaque%zz', 'sc:opaque%41', 'sc:ü€', 'sc:a/b/../c', 'sc:a/./b', 'sc:a?b', 'sc:a#b', 'sc:a?b#c',
  'sc:?', 'sc:#', 'sc:?#', 'sc:a?', 'sc:a#', 'sc:a??b', 'sc:a##b', 'sc:a#b#c', 'sc:\\a', 'sc:a\\b',
  'mailto:a b', 'data:text/plain,a b', 'javascript:void 0', 'about:  blank', 'sc:x y z',
  // Spaces before '?' and '#'.
  'sc:opaque ?q', 'sc:opaque  ?q', 'sc:opaque #f', 'sc:opaque  #f', 'data:text/plain,x ?q', 'mailto:a@b.c #f',
]) add(input);

// ---------------------------------------------------------------------------
// Relative references of every shape against bases of every kind.

const bases = [
  'http://user:pass@example.com:8080/a/b/c?q=1#f',
  'https://example.org/dir/file.html',
  'http://example.com',
  'ws://example.com/a/',
  'http://[::1]/x/y',
  'sc://host/a/b?x#y',
  'sc://host',
  'sc:/a/b/c',
  'sc:///a/b',
  'quillmere://auth/p?code=1',
  'sc:opaque?q#f',
  'mailto:someone@example.com',
  'data:text/plain,hi',
  'about:blank',
  'file:///C:/dir/file.txt',
  'file://server/share/dir/x',
  'file:///home/user/a/b',
  'file://localhost/etc/',
];
const references = [
  '', ' ', 'x', './x', '../x', '../../../../x', '/x', '//host/x', '//host', '///x', '////x', '?q', '#f', '?', '#',
  '.', '..', './', '../', 'x?q#f', '\\x', '\\\\host\\x', '//user@host', '//user:pw@h:1/', '/..', '/./', 'x/../../y',
  '%2e%2e/x', '.%2e/x', '%2e/x', 'http:foo', 'http:/foo', 'http://foo', 'https:foo', 'HTTP:foo', 'http:', 'http:#f',
  'http:?q', 'sc:foo', 'sc:/foo', 'sc:', 'file:foo', 'file:', 'file:/x', 'C:/x', 'C|/x', '/C:/x', '//C:/x', 'C:',
  'C|', '..\\x', '  x  ', '\tx\n', ';x', 'x;y', '@x', ':x', 'x:y', '1:x', 'a+b:x', '-x:y', '/.//x', '/..//x',
  '?q#f', '#f?q', '?%zz', '//[::1]/', '//1.2.3.4:80/', '//h:0/', '//h:/', '//h:99999/', 'ü', '?ü', '#ü',
  '//ü.com/', 'x/y/', '/x/y/../z', 'x#', 'x?', '#\u0000', '?a b', '//h?q', '//h#f', 'blob:x', 'mailto:x',
];
for (const base of bases) for (const ref of references) add(ref, base);
// Bases that do not parse, or parse into something odd.
for (const base of ['', 'x', '/x', '//h/x', 'http://a b/', 'http://[::1/', 'sc:', 'http:', 'file:', '#f']) {
  for (const ref of ['x', '/x', '#f', '?q', 'http://h/', '']) add(ref, base);
}
// Only a fragment, against opaque paths and empty ones.
for (const base of ['sc:opaque', 'sc:opaque#old', 'sc:', 'sc:?q', 'mailto:x', 'javascript:void(0)', 'data:,x']) {
  for (const ref of ['#', '#f', '#f#g', '# x', '#ü']) add(ref, base);
}

// ---------------------------------------------------------------------------
// Lone surrogates and other unusual code points anywhere.

for (const input of [
  'http://h/\ud800', 'http://h/\udfff', 'http://h/\ud800\udc00', 'http://h/?\ud800#\udc00', 'sc:\ud800',
  'sc://\ud800/', 'http://\ud800.com/', '\ud800http://h/', 'http://u\ud800:p@h/', 'http://h/\ufeff',
  'http://h/\u2028\u2029', 'http://h/\u{10FFFF}', 'http://h/\uffff', 'sc://h/\ufdd0',
]) add(input);

// ---------------------------------------------------------------------------
// Corners where node 20's URL differs from the Standard: dot segments after a
// segment that starts with '.', a base's empty query, right-to-left text in
// a left-to-right label, Punycode that does not decode, a zero-width
// non-joiner out of context after an allowed joiner.

for (const input of [
  'sc://h/p/.q/./r', 'http://h/a/.a/..', 'file:///p/.x/./y', 'https://h\u05d0/', 'https://xn---n3h/',
  'https://e\u0928\u094d\u200d\u0926\u200ccom/',
]) {
  add(input);
}
for (const [input, base] of [['', 'http://a/b?'], ['#f', 'http://a/b?'], ['#f', 'sc:?'], ['  ', 'sc://h/p?#x']]) {
  add(input, base);
}

// ---------------------------------------------------------------------------
// What the Standard changed lately: spaces that end an opaque path, ASCII
// domains with "xn--" labels (only lower-cased), "xn--" labels beside
// non-ASCII ones (UTS #46 checks them), Punycode past its limits, and labels
// that pass the bidi rule only without its first condition (where the
// reference lags; see reference_lags.mjs).

for (const input of [
  'non-special:opaque  ?hi', 'non-special:opaque \t\t  \t#hi', 'sc:a b  ?', 'sc:a b  #', 'sc:a%20 ?q', 'sc: ?',
  'sc:  #', 'mailto:x  ?subject=a', 'data:,a b  #f', 'javascript:void 0 ?', 'sc:\t \t?', 'sc:a \u0001 ?',
  'http://a.b.c.xn--pokxncvks', 'http://10.0.0.xn--pokxncvks', 'http://a.b.c.XN--pokxncvks', 'https://xn--/',
  'https://XN--ZZ-/', 'https://xn--a.xn--zca/', 'https://xn--ls8h=/', 'https://xn--1ug.example/', 'file://xn--/p',
  'https://xn--99999999/', 'https://xn--a-/', 'https://a.xn--.b/', 'https://\u00fc.xn--/', 'https://xn--a.\u00fc/',
  'https://xn--zca.\u00fc/', 'https://XN--ZCA.\u00fc/', 'https://xn--mnchen-3ya.\u00fc/', 'https://xn--zz-.\u00fc/',
  'https://xn--ls8h.\u00fc/', 'https://xn--99999999.\u00fc/', 'https://xn--xn--zca-.\u00fc/', 'https://\u00fc.xn--mhb/',
  'https://' + 'a'.repeat(9000) + '\u{3134A}/', 'https://' + 'a'.repeat(11000) + '\u{3134A}/',
  'https://1.\u064a/', 'https://1\u064a.com/', 'https://-.\u05d0/', 'https://1a.\u0628/', 'https://a.\u05d0/',
  'https://%31.\u064a/', 'https://\u0661.\u0662/', 'https://1.xn--mhb/', 'https://\u00e9.1.\u05d0/',
  'https://\u1e9e.com/', 'https://a\u04c0b/', 'https://\u10a0.com/', 'https://\u1c89.com/', 'https://\u0628\u200c\u0628.com/',
  'https://\uff11.\uff12\u3002\uff13\uff0e\uff14/', 'https://\u2488\u2489/', 'https://a\u3002b\uff61c/',
  // Canonical compositions added in Unicode 16.
  'https://a\u{105d2}\u0307b/', 'https://a\u{16d63}\u{16d67}b/', 'https://a\u{1611e}\u{1611e}\u{1611f}b/',
  'https://a\u{113c2}\u{113c2}b/', 'https://a\u{105d2}\u0316\u0307b/', 'https://a\u{105d2}\u0301\u0307b/',
  'https://a\u{16d63}\u{16d68}b/', 'https://\u{16d68}\u{16d67}/', 'https://xn--zca.\u{16d63}\u{16d68}/',
]) add(input);
for (const base of ['sc:opaque  ?q', 'sc:a  #f']) for (const ref of ['#x', '', '?y']) add(ref, base);

// UTS #46 on code points from every plane: a separate generator, so that
// the sampled URLs below stay as they were.
const idnaRand = prng(0x1d4a);
for (let i = 0; i < 1500; i++) {
  let cp;
  do {
    cp = idnaRand() < 0.6 ? 0x80 + Math.floor(idnaRand() * 0xff80) : 0x10000 + Math.floor(idnaRand() * 0x30000);
  } while (cp >= 0xd800 && cp <= 0xdfff);
  add(`https://a${String.fromCodePoint(cp)}b/`);
}

// ---------------------------------------------------------------------------
// Sampled whole URLs: random scheme, userinfo, host, port, path, query and
// fragment, to reach combinations the lists above do not.

const rScheme = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'sc', 'quillmere', 'Foo+Bar', 'HTTPS'];
const rUser = ['', '', 'u@', 'u:p@', ':p@', 'u%40:@', 'ü:€@'];
const rHost = ['h', 'H.Example', '1.2.3.4', '0x7f.1', '[::1]', '[1:2::3]', 'münchen.de', 'xn--n3h', '', 'a%41', '09.1'];
const rPort = ['', ':', ':0', ':80', ':443', ':8080', ':65536', ':021'];
const rPath = ['', '/', '/a', '/a/../b', '/./a/', '/%2e%2E/x', '/a b', '/ü', '/a\\b', '//x', '/a/..', '/%zz'];
const rQuery = ['', '?', '?a=b', "?a'b", '?a b', '?ü', '?%zz', '?#'];
const rFrag = ['', '#', '#f', '#a b', '#ü', '#`x`', '#%'];
for (let i = 0; i < 400; i++) {
  add(pick(rScheme) + '://' + pick(rUser) + pick(rHost) + pick(rPort) + pick(rPath) + pick(rQuery) + pick(rFrag));
}

writeFileSync(outPath, cases.map((c) => JSON.stringify(c)).join('\n') + '\n');
console.log(`wrote ${cases.length} cases to ${outPath}`);
