// The operations of the URL library that the program leans on, beyond what
// the conformance data covers: failure names, join, origins, setters,
// form-encoded pairs and hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/url/punycode.hpp"
#include "platform/url/url.hpp"

namespace platform::url {
namespace {

// RFC 3492's samples: several rounds, code points repeated at spread-out
// positions, basic code points before, between and after the others.
TEST(UrlPunycode, EncodesAndDecodesTheSamples) {
  // Each case pairs a sample's code points with its Punycode form, which has no `xn--` prefix, and
  // the loop checks the conversion both ways.
  const struct {
    std::u32string text;
    std::string encoded;
  } cases[] = {
      {U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639"
       U"\u0631\u0628\u064a\u061f",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f", "3B-ww4c5e180e575a65lsy2b"},
      {U"Pro\u010dprost\u011bnemluv\u00ed\u010desky", "Proprostnemluvesky-uyb24dma41a"},
      {U"\u5b89\u5ba4\u5948\u7f8e\u6075-with-SUPER-MONKEYS",
       "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {U"\u3072\u3068\u3064\u5c4b\u6839\u306e\u4e0b2", "2-u9tlzr9756bt3uc0v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punycode_encode(c.text), c.encoded);
    // The encoded form is plain ASCII, so widening each char to a code point is enough to build
    // the decoder's input.
    std::u32string encoded(c.encoded.begin(), c.encoded.end());
    EXPECT_EQ(punycode_decode(encoded), c.text) << c.encoded;
  }
}

TEST(UrlParse, ComponentsOfAnAbsoluteUrl) {
  // The scheme and host are lower-cased, the user name and password keep their case, and dot
  // segments resolve, so `/a/./b/../c` becomes `/a/c`.
  auto u = parse("HTTPS://User:Pw@App.Example.COM:8443/a/./b/../c?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pw");
  EXPECT_EQ(u->host(), "app.example.com");
  EXPECT_EQ(u->host_kind(), HostKind::domain);
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a/c");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "top");
  EXPECT_EQ(u->href(), "https://User:Pw@app.example.com:8443/a/c?x=1#top");
  // This is the href cut at `#`, with the query kept.
  EXPECT_EQ(u->href_without_fragment(), "https://User:Pw@app.example.com:8443/a/c?x=1");
}

// A port equal to its scheme's default is stored as none. A port only counts as default for its
// own scheme, so 443 stays on http.
TEST(UrlParse, DefaultPortIsDropped) {
  EXPECT_EQ(parse("https://a.example:443/")->port(), std::nullopt);
  EXPECT_EQ(parse("http://a.example:80/")->port(), std::nullopt);
  EXPECT_EQ(parse("http://a.example:443/")->port(), 443);
  EXPECT_EQ(parse("ftp://a.example:21/")->port(), std::nullopt);
  // A non-special scheme has no default port (see `default_port("quillmere")` below), so 80 is
  // kept.
  EXPECT_EQ(parse("quillmere://a:80/")->port(), 80);
}

// In a non-special scheme the host is opaque, so it is neither lower-cased nor mapped. `+` in the
// query stays as written.
TEST(UrlParse, OpaqueHostOfNonSpecialSchemeKeepsItsCase) {
  auto u = parse("quillmere://AUTH?code=a+b&state=s");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host(), "AUTH");
  EXPECT_EQ(u->host_kind(), HostKind::opaque);
  EXPECT_EQ(u->path(), "");
  EXPECT_EQ(u->query(), "code=a+b&state=s");
  // An empty authority still has a host, of kind empty, unlike the scheme-only form below.
  auto empty = parse("quillmere://?x=1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host(), "");
  EXPECT_EQ(empty->host_kind(), HostKind::empty);
  // Without `//` there is no host at all, and the rest of the text is an opaque path.
  auto none = parse("quillmere:workspace");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_host());
  EXPECT_TRUE(none->has_opaque_path());
  EXPECT_EQ(none->path(), "workspace");
}

TEST(UrlParse, HostKinds) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* host;
  } cases[] = {
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://[0:0::1]/", HostKind::ipv6, "[::1]"},
      {"http://xn--nxasmq6b.example/", HostKind::domain, "xn--nxasmq6b.example"},
      {"http://\xCE\xB2\xCE\xB5\xCE\xB2.example/", HostKind::domain, "xn--nxaai.example"},
      {"file:///etc/hosts", HostKind::empty, ""},
      {"file://localhost/etc", HostKind::empty, ""},
      {"foo://h%41st/", HostKind::opaque, "h%41st"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->host_kind(), c.kind) << c.input;
    EXPECT_EQ(u->host(), c.host) << c.input;
  }
}

TEST(UrlParse, SpacesEndingAnOpaquePathAreKeptTheLastEncoded) {
  struct Case {
    const char* input;
    const char* path;
    const char* href;
  } cases[] = {
      {"sc:opaque  ?hi", "opaque %20", "sc:opaque %20?hi"},
      {"sc:opaque \t\t  \t#hi", "opaque  %20", "sc:opaque  %20#hi"},
      {"sc:a b ?", "a b%20", "sc:a b%20?"},
      {"sc:a b", "a b", "sc:a b"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->path(), c.path) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
  // Removing the query or fragment leaves the encoded space in place.
  auto u = parse("sc:a  ?q#f");
  ASSERT_TRUE(u);
  // Clearing the query and fragment does not turn the `%20` back into a space.
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  EXPECT_EQ(u->href(), "sc:a %20");
}

// An ASCII domain is only lower-cased; any other goes through UTS #46 with
// the current Unicode data (the rows whose mapping or status changed after
// Unicode 15 included) and the reference's Punycode limits.
TEST(UrlParse, DomainToAsciiFollowsCurrentUts46) {
  struct Case {
    std::string input;
    // The first twelve cases must parse to the given host. The last four must fail: a zero-width
    // joiner, mixed-direction labels, an invalid `xn--` label beside a Unicode one, and a label
    // too long for the Punycode limits.
    const char* host;  // nullptr: the parse fails
  } cases[] = {
      {"http://a.b.c.XN--pokxncvks", "a.b.c.xn--pokxncvks"},
      {"https://xn--/", "xn--"},
      {"https://xn--zz-/p", "xn--zz-"},
      {"https://\u1E9E.com/", "xn--zca.com"},
      {"https://a\u04C0b/", "xn--ab-uyc"},
      {"https://\u1C89.com/", "xn--d4f.com"},
      {"https://\u10A0.com/", "xn--rkj.com"},
      {"https://fa\u00DF.de/", "xn--fa-hia.de"},
      {"https://1.\u064A/", "1.xn--mhb"},
      {"https://\u0628\u200C\u0628.com/", "xn--ngba799q.com"},
      {"https://a\U000105D2\u0307b/", "xn--ab-n27n"},
      {"https://xn--zca.\U00016D63\U00016D68/", "xn--zca.xn--dj0f"},
      {"https://a\u200Cb/", nullptr},
      {"https://\u0661.\u0662/", nullptr},
      {"https://xn--a.\u00FC/", nullptr},
      {"https://" + std::string(11000, 'a') + "\U0003134A/", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    // Only the first 40 characters go into messages, since one input runs past 11,000 characters.
    std::string shown = c.input.substr(0, 40);
    if (!c.host) {
      // Text streamed into a failed expectation is evaluated only on failure. Here failure means
      // `u` did parse, so `href()` is read only when it exists. The same holds for `error()` at
      // 785 and 823.
      EXPECT_FALSE(u) << shown << " parsed as " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << shown << ": " << u.error().name;
    EXPECT_EQ(u->host(), c.host) << shown;
  }
  // With 9,000 letters instead of 11,000 the label must still encode, so the length limit lies
  // between the two. Basic code points come first in Punycode output, which gives the `xn--aaaa`
  // start.
  auto long_label = parse("https://" + std::string(9000, 'a') + "\U0003134A/");
  ASSERT_TRUE(long_label);
  EXPECT_TRUE(long_label->host()->starts_with("xn--aaaa"));
}

TEST(UrlParse, FailuresCarryTheStandardsName) {
  struct Case {
    const char* input;
    const char* name;
  } cases[] = {
      {"", "missing-scheme-non-relative-URL"},
      {"app.example.com", "missing-scheme-non-relative-URL"},
      {"https://", "host-missing"},
      {"https://user@/", "host-missing"},
      {"https://a.example:65536/", "port-out-of-range"},
      {"https://a.example:8x/", "port-invalid"},
      {"https://a b/", "domain-invalid-code-point"},
      {"https://a%25b/", "domain-invalid-code-point"},
      {"https://xn--a.\u00fc/", "domain-to-ASCII"},
      {"https://\u00fc.xn--/", "domain-to-ASCII"},
      {"https://1.2.3.4.5/", "IPv4-too-many-parts"},
      {"https://1.2.3.09/", "IPv4-non-numeric-part"},
      {"https://256.1.1.1/", "IPv4-out-of-range-part"},
      {"https://[::1/", "IPv6-unclosed"},
      {"https://[1::2::3]/", "IPv6-multiple-compression"},
      {"https://[1:2]/", "IPv6-too-few-pieces"},
      {"https://[:1]/", "IPv6-invalid-compression"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "IPv6-too-many-pieces"},
      {"https://[g::1]/", "IPv6-invalid-code-point"},
      {"https://[::1.2.3]/", "IPv4-in-IPv6-too-few-parts"},
      {"https://[::1.2.3.256]/", "IPv4-in-IPv6-out-of-range-part"},
      {"foo://a<b/", "host-invalid-code-point"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
    EXPECT_EQ(u.error().name, c.name) << c.input;
  }
}

TEST(UrlJoin, ResolvesReferencesAgainstABase) {
  auto base = parse("https://app.example.com/w/page?q=1#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* href;
  } cases[] = {
      {"/api/auth/desktop/start", "https://app.example.com/api/auth/desktop/start"},
      {"/", "https://app.example.com/"},
      {"x", "https://app.example.com/w/x"},
      {"../x", "https://app.example.com/x"},
      {"?y", "https://app.example.com/w/page?y"},
      {"#g", "https://app.example.com/w/page?q=1#g"},
      {"", "https://app.example.com/w/page?q=1"},
      {"//other.example/p", "https://other.example/p"},
      {"/workspace/abc", "https://app.example.com/workspace/abc"},
      {"//", nullptr},
  };
  for (const auto& c : cases) {
    auto u = join(*base, c.reference);
    if (c.href == nullptr) {
      EXPECT_FALSE(u) << c.reference;
      continue;
    }
    ASSERT_TRUE(u) << c.reference;
    EXPECT_EQ(u->href(), c.href) << c.reference;
  }
}

TEST(UrlOrigin, TupleAndOpaqueOrigins) {
  struct Case {
    const char* input;
    const char* origin;
  } cases[] = {
      {"https://App.Example.com:443/x?y#z", "https://app.example.com"},
      {"https://app.example.com:8443/", "https://app.example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ws://h/", "ws://h"},
      {"blob:https://a.example/uuid", "https://a.example"},
      {"blob:ftp://a.example/uuid", "null"},
      {"file:///tmp/x", "null"},
      {"data:text/plain,hi", "null"},
      {"about:blank", "null"},
      {"quillmere://auth", "null"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->origin().serialize(), c.origin) << c.input;
  }
  auto a = parse("https://a.example/x")->origin();
  auto b = parse("https://A.example:443/y")->origin();
  auto c = parse("http://a.example/")->origin();
  auto d = parse("data:,x")->origin();
  // `a` and `b` match once case and the default port are normalized, while a different scheme
  // (`c`) separates them. An opaque origin is not same-origin even with itself.
  EXPECT_TRUE(same_origin(a, b));
  EXPECT_FALSE(same_origin(a, c));
  EXPECT_FALSE(same_origin(d, d));
}

TEST(UrlDefaults, DefaultPortsAndSpecialSchemes) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("quillmere"), std::nullopt);
  // `default_port` compares the scheme as written, so callers must pass it lower-cased.
  EXPECT_EQ(default_port("HTTP"), std::nullopt);
  EXPECT_TRUE(is_special_scheme("file"));
  EXPECT_FALSE(is_special_scheme("blob"));
}

TEST(UrlSetters, QueryAndFragment) {
  auto u = parse("https://app.example.com/workspace/abc");
  ASSERT_TRUE(u);
  // For a special scheme, the query setter encodes the space and the apostrophe, and the fragment
  // setter encodes the backtick. Existing `%` escapes are left alone.
  u->set_query("x=1 2'");
  u->set_fragment("top`");
  EXPECT_EQ(u->href(), "https://app.example.com/workspace/abc?x=1%202%27#top%60");
  // Text that is already encoded is left as it is.
  u->set_query("a=%20b");
  EXPECT_EQ(u->query(), "a=%20b");
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  EXPECT_EQ(u->href(), "https://app.example.com/workspace/abc");
  // An empty query differs from no query: it keeps the `?`.
  u->set_query("");
  EXPECT_EQ(u->href(), "https://app.example.com/workspace/abc?");
  auto ns = parse("quillmere://x/p");
  // For a non-special scheme the apostrophe is not in the query encode set.
  ns->set_query("it's");
  EXPECT_EQ(ns->href(), "quillmere://x/p?it's");
}

TEST(UrlSetters, AppendQueryPairsInFormEncoding) {
  auto u = parse("https://app.example.com/api/auth/desktop/redeem");
  ASSERT_TRUE(u);
  // Form encoding turns a space into `+` and escapes `+`, `/`, `&`, `=` and non-ASCII bytes, so
  // the value cannot split the pair. A later pair is joined with `&`.
  u->append_query_pair("code", "a+b c/\xC3\xA9&=");
  u->append_query_pair("state", "0af");
  EXPECT_EQ(u->href(),
            "https://app.example.com/api/auth/desktop/redeem"
            "?code=a%2Bb+c%2F%C3%A9%26%3D&state=0af");
  // Parsing the built query returns the original value unchanged.
  auto pairs = parse_form_urlencoded(*u->query());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, "a+b c/\xC3\xA9&=");
  auto existing = parse("https://h/p?a=1");
  existing->append_query_pair("b", "2");
  EXPECT_EQ(existing->query(), "a=1&b=2");
}

TEST(FormUrlencoded, ParsesPairsInOrder) {
  // The parse keeps pairs in order and keeps duplicate names. It skips the empty piece between
  // `&&` and leaves the invalid escape `%zz` as literal text. A piece with no `=` gets an empty
  // value, and a lone `%FF` byte decodes to U+FFFD.
  auto pairs = parse_form_urlencoded("code=a+b%2Bc&&state=%zz&flag&=v&code=2&x=%FF");
  QueryPairs expected = {{"code", "a b+c"}, {"state", "%zz"}, {"flag", ""},
                         {"", "v"},         {"code", "2"},    {"x", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  // `~` and the characters `!'()` are escaped, while `*` is not.
  EXPECT_EQ(serialize_form_urlencoded({{"a b", "~!*'()"}}), "a+b=%7E%21*%27%28%29");
}

TEST(UrlParse, TrimsControlsAndDropsTabsAndNewlines) {
  // The explicit length of 27 keeps the whole string. Leading and trailing C0 controls and spaces
  // are trimmed, and every tab and newline is removed, even inside the host.
  auto u = parse(std::string("\x01 \thttps://a.exa\nmple/p\tq\r ", 27));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "https://a.example/pq");
}

TEST(UrlParse, IllFormedUtf8IsReplaced) {
  // Each ill-formed byte becomes one U+FFFD before percent-encoding. The encoded surrogate `ED A0
  // 80` yields three, one per byte.
  auto u = parse("https://a.example/\xFF\xC3?\x80#\xED\xA0\x80");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(u->query(), "%EF%BF%BD");
  EXPECT_EQ(u->fragment(), "%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

// Random byte strings of every length either parse or fail; a parsed URL
// parses again to itself.
TEST(UrlParse, ArbitraryBytesNeverBreakTheParser) {
  // A fixed seed makes every run try the same 20,000 inputs.
  std::mt19937 rng(1234);
  // The alphabet leans toward URL syntax, so many inputs get deep into the parser. NUL is appended
  // separately because a C string would end at it.
  const std::string alphabet =
      std::string("htps:/\\?#@[]%.0123456789xXfileAZaz\t\n \x7f\xff\xc3\xa9") +
      std::string(1, '\0');
  auto base = parse("https://app.example.com/a/b?c#d");
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    std::size_t len = rng() % 40;
    for (std::size_t k = 0; k < len; ++k) {
      // Roughly one byte in four is drawn from the full byte range instead of the alphabet.
      input +=
          (rng() % 4 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    // Odd iterations parse against a base. This relies on the base URL parsing.
    auto u = (i % 2) ? parse(input, &*base) : parse(input);
    if (u) {
      // A parsed href must reparse to exactly itself, so serializing is stable.
      auto again = parse(u->href());
      ASSERT_TRUE(again) << u->href();
      EXPECT_EQ(again->href(), u->href());
    }
  }
}

}  // namespace
}  // namespace platform::url
