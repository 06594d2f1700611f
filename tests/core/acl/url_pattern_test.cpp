// Remote URL patterns: scheme, host (exact, sub-domain wildcard, any), port
// and path glob against parsed page addresses.
#include <gtest/gtest.h>

#include "platform/core/acl/url_pattern.hpp"
#include "platform/url/url.hpp"

namespace platform::acl {
namespace {

// Each row compiles the pattern, parses the page address and compares matches() with the expected
// answer. Taken together, the rows show that the host is compared without regard to case. They
// show that user info, query and fragment in the page are ignored. A pattern with no port behaves
// like one with the scheme's default port. A "*." host needs at least one label before the suffix.
TEST(UrlPattern, Matches) {
  // One row: the pattern source, the page address, and whether the page must match.
  struct Case {
    const char* pattern;
    const char* page;
    bool match;
  };
  const Case cases[] = {
      // exact host
      {"https://app.example.com/*", "https://app.example.com/", true},
      {"https://app.example.com/*", "https://app.example.com/a/b?q=1#f", true},
      {"https://app.example.com/*", "https://user:pw@app.example.com/x", true},
      {"https://app.example.com/*", "https://APP.Example.COM/x", true},
      {"https://App.Example.com/*", "https://app.example.com/x", true},
      {"https://app.example.com/*", "https://other.example.com/x", false},
      {"https://app.example.com/*", "https://app.example.com.evil.test/x", false},
      // scheme
      {"https://app.example.com/*", "http://app.example.com/x", false},
      {"http://app.example.com/*", "https://app.example.com/x", false},
      {"https://app.example.com/*", "wss://app.example.com/x", false},
      // port: absent and written-out default are the same; others must match
      {"https://app.example.com/*", "https://app.example.com:443/x", true},
      {"https://app.example.com/*", "https://app.example.com:8443/x", false},
      {"https://app.example.com:443/*", "https://app.example.com/x", true},
      {"https://app.example.com:443/*", "https://app.example.com:8443/x", false},
      {"https://app.example.com:8443/*", "https://app.example.com:8443/x", true},
      {"https://app.example.com:8443/*", "https://app.example.com/x", false},
      {"https://app.example.com:8443/*", "https://app.example.com:8444/x", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/index.html", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1/index.html", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.2:8080/index.html", false},
      {"https://[::1]:8443/*", "https://[0:0::1]:8443/x", true},
      {"https://[::1]:8443/*", "https://[::2]:8443/x", false},
      // sub-domain wildcard
      {"https://*.example.com/*", "https://app.example.com/x", true},
      {"https://*.example.com/*", "https://a.b.example.com/x", true},
      {"https://*.example.com/*", "https://example.com/x", false},
      {"https://*.example.com/*", "https://.example.com/x", false},
      {"https://*.example.com/*", "https://badexample.com/x", false},
      {"https://*.example.com/*", "https://example.com.other.net/x", false},
      {"https://*.example.com/*", "https://app.example.com:8443/x", false},
      {"https://*.example.com:8443/*", "https://app.example.com:8443/x", true},
      {"https://*.example.com:8443/*", "https://app.example.com/x", false},
      {"https://*.Example.COM/*", "https://app.example.com/x", true},
      // any host
      {"https://*/*", "https://anything.test/x", true},
      {"https://*/*", "https://127.0.0.1/x", true},
      {"https://*/*", "http://anything.test/x", false},
      {"https://*:8443/*", "https://anything.test/x", false},
      // path glob; '*' crosses '/'
      {"https://app.example.com/app/*", "https://app.example.com/app/a/b", true},
      {"https://app.example.com/app/*", "https://app.example.com/app/", true},
      {"https://app.example.com/app/*", "https://app.example.com/app", false},
      {"https://app.example.com/app/*", "https://app.example.com/other/app/x", false},
      {"https://app.example.com/*.html", "https://app.example.com/a/b.html", true},
      {"https://app.example.com/*.html", "https://app.example.com/a/b.htm", false},
      {"https://app.example.com/a/*/c/*", "https://app.example.com/a/x/y/c/z", true},
      {"https://app.example.com/a/*/c/*", "https://app.example.com/a/x/y/d/z", false},
      {"https://app.example.com/index.html", "https://app.example.com/index.html", true},
      {"https://app.example.com/index.html", "https://app.example.com/index.html?x", true},
      {"https://app.example.com/index.html", "https://app.example.com/Index.html", false},
      {"https://app.example.com", "https://app.example.com/", true},
      {"https://app.example.com", "https://app.example.com/x", false},
      {"https://app.example.com/a b/*", "https://app.example.com/a%20b/c", true},
      // non-special scheme: opaque host kept as written
      {"shell://localhost/*", "shell://localhost/index.html", true},
  };
  // ASSERT ends the whole test at the first row whose pattern will not compile or whose page will
  // not parse. Such a row is therefore reported as bad input, not as a wrong match answer.
  for (const Case& c : cases) {
    auto pattern = UrlPattern::compile(c.pattern);
    // The message prints the compiler's own error text next to the pattern that failed.
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    auto page = url::parse(c.page);
    ASSERT_TRUE(page) << c.page;
    // One EXPECT serves every row, so the streamed pair is what names the failing row.
    EXPECT_EQ(pattern->matches(*page), c.match) << c.pattern << " vs " << c.page;
  }
}

// Every source here must be refused. They cover a missing or broken scheme, an empty host, a bad
// or out-of-range port, and '*' anywhere but as the whole first host label. They also cover an
// IPv4 literal under "*.", an unclosed IPv6 bracket, user info, query, fragment, and a space in
// the host.
TEST(UrlPattern, MalformedPatternsFail) {
  const char* cases[] = {
      "",
      "app.example.com/*",
      "https:/app.example.com/*",
      "://app.example.com/*",
      "1https://app.example.com/*",
      "https:///*",
      "https://:8443/*",
      "https://app.example.com:99999/*",
      "https://app.example.com:port/*",
      "https://app.*.com/*",
      "https://ap*.example.com/*",
      "https://*./*",
      "https://*..example.com/*",
      "https://*.1.2.3.4/*",
      "https://[::1/*",
      "https://user@app.example.com/*",
      "https://app.example.com/*?x=1",
      "https://app.example.com/*#top",
      "https://exa mple.com/*",
  };
  for (const char* source : cases) {
    auto pattern = UrlPattern::compile(source);
    // The source is quoted so that the empty-string row is visible in the failure output.
    ASSERT_FALSE(pattern) << "\"" << source << "\"";
    // Only the prefix and the source as given are fixed; whatever the error text says after them
    // is left free.
    EXPECT_TRUE(pattern.error().message.starts_with("invalid URL pattern \"" + std::string(source)))
        << pattern.error().message;
  }
}

// source() must return the exact text compile() was given, even with a wildcard host and an
// explicit port.
TEST(UrlPattern, KeepsItsSource) {
  auto pattern = UrlPattern::compile("https://*.example.com:8443/*");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->source(), "https://*.example.com:8443/*");
}

}  // namespace
}  // namespace platform::acl
