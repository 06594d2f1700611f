// Desktop sign-in and deep links: the token of desktop_login, the "auth"
// link that completes it (one try per sign-in), the router for every other
// link, the event payload rules and the links the program starts with.
#include <gtest/gtest.h>

#include "platform/core/json.hpp"
#include "platform/plugins/deep_link.hpp"
#include "program_fixture.hpp"
#include "src/lib/sign_in.hpp"

namespace quillmere::testing {
namespace {

using platform::Json;

// desktop_login opens this address with its new token appended as the state. The tests compare it
// verbatim, so the start page always uses this built-in origin, even when the window shows a
// remembered host.
const std::string kStart = "https://app.quillmere.com/api/auth/desktop/start?state=";
// A matching "auth" link navigates window "main" here. The query is rebuilt with code first and
// state second, whatever order the link used.
const std::string kRedeem = "https://app.quillmere.com/api/auth/desktop/redeem?";

// Each byte becomes exactly two lower-case digits, keeping its leading zero (0x0a gives "0a").
// Empty input gives empty text, so the output is always twice as long as the input.
TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {{{}, ""}, {{0x0a}, "0a"}, {{0x00, 0xff, 0x10, 0xab}, "00ff10ab"}};
  for (const auto& c : cases) EXPECT_EQ(hex_lower(c.bytes), c.text);
}

class SignInTest : public ProgramTest {
 protected:
  // Reads the sign-in state under its own mutex, because the program's handlers share that state.
  // It returns a copy, so the lock is released before the test looks at the value. nullopt means
  // no sign-in is in progress.
  std::optional<std::string> pending() {
    auto& login = app().state<PendingLogin>();
    std::lock_guard lock(login.mutex);
    return login.pending_state;
  }

  // desktop_login from the page; the token it stored.
  std::string login() {
    // desktop_login takes an empty object, and a successful call answers with null.
    auto answer = main().invoke("desktop_login", Json::object());
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    // value_or("") turns a missing token into text that fails is_token. A missing token then shows
    // up as a failed check rather than a bad optional access.
    return pending().value_or("");
  }

  // A batch of links as the deep-link service delivers it.
  void deliver(std::string payload) {
    // After emitting, the backend's pending work is drained so that whatever the link handler
    // queued has happened before the test's checks run.
    app().emit(platform::plugins::kDeepLinkEvent, std::move(payload));
    backend_->run_pending();
  }
  // A single link is sent as a one-element JSON array, the only payload form the router accepts
  // (see PayloadRules).
  void link(const std::string& url) { deliver(Json::array({url}).dump()); }

  // What window "main" was asked to do since `mark()`.
  void mark() {
    // Both logs only grow, so recording their sizes here lets new_calls and new_navigations return
    // just the suffix added since this point.
    calls_from_ = main().calls().size();
    navigations_from_ = main().navigations().size();
  }
  std::vector<std::string> new_calls() {
    // Iterator arithmetic takes a signed difference, hence the cast from the stored size_t.
    return {main().calls().begin() + static_cast<std::ptrdiff_t>(calls_from_),
            main().calls().end()};
  }
  std::vector<std::string> new_navigations() {
    return hrefs({main().navigations().begin() + static_cast<std::ptrdiff_t>(navigations_from_),
                  main().navigations().end()});
  }

  std::size_t calls_from_ = 0;
  std::size_t navigations_from_ = 0;
};

// One routed link yields these calls in this order: the navigation first, then the window is
// shown, restored and focused.
const std::vector<std::string> kNavigateAndFocus = {"navigate", "show", "unminimize", "set_focus"};

// A token is exactly 64 lower-case hex digits. Upper-case digits or any other length fail.
bool is_token(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(SignInTest, DesktopLoginStoresATokenAndOpensTheStartPage) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string first = login();
  EXPECT_TRUE(is_token(first)) << first;
  std::string second = login();
  EXPECT_TRUE(is_token(second)) << second;
  // Each call makes a fresh token, and the second replaces the first as the pending state. The
  // opener receives both start addresses in call order.
  EXPECT_NE(first, second);
  EXPECT_EQ(backend_->opened_urls(), (std::vector<std::string>{kStart + first, kStart + second}));
}

TEST_F(SignInTest, DesktopLoginUsesTheBuiltInOriginOnARememberedHost) {
  write_last_host("https://eu.quillmere.com");
  ASSERT_NO_FATAL_FAILURE(start());
  // The window shows the remembered host, yet the start page below is still built from kStart.
  ASSERT_EQ(main().url()->href(), "https://eu.quillmere.com/");
  std::string token = login();
  EXPECT_EQ(backend_->opened_urls(), (std::vector<std::string>{kStart + token}));
}

TEST_F(SignInTest, OpenerFailureIsAnsweredAndTheTokenStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  // With the opener failing, the command answers with the opener's error text. The token stays
  // pending because it is stored before the opener is asked.
  backend_->fail(platform::headless::Service::open_url);
  auto answer = main().invoke("desktop_login", Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "no handler for the address");
  ASSERT_TRUE(pending());
  EXPECT_TRUE(is_token(*pending()));
}

TEST_F(SignInTest, MatchingLinkLoadsTheRedeemAddressOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string token = login();
  // request_close returning true means the close was refused and the window was hidden. The link
  // must therefore bring it back, as the visible() check below confirms.
  ASSERT_TRUE(main().request_close());  // hidden
  mark();
  link("quillmere://auth?code=abc&state=" + token);
  EXPECT_EQ(new_navigations(), (std::vector<std::string>{kRedeem + "code=abc&state=" + token}));
  EXPECT_EQ(new_calls(), kNavigateAndFocus);
  EXPECT_TRUE(main().visible());
  // A successful redeem clears the pending token. That is why the identical link sent next finds
  // nothing to match and causes no window call.
  EXPECT_FALSE(pending());

  mark();
  link("quillmere://auth?code=abc&state=" + token);
  EXPECT_TRUE(new_calls().empty()) << "the same link a second time does nothing";
}

// Every complete "auth" link uses up the sign-in in progress, matching or
// not; a link that lacks code or state leaves it alone.
TEST_F(SignInTest, OneTryPerSignIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string first = login();
  std::string second = login();
  mark();
  // The second login replaced the first token, so this link mismatches. It still uses up the
  // sign-in, leaving nothing for the correct link that follows.
  link("quillmere://auth?code=c&state=" + first);
  EXPECT_FALSE(pending()) << "a replaced token does not sign in, and ends the sign-in";
  link("quillmere://auth?code=c&state=" + second);
  EXPECT_TRUE(new_calls().empty()) << "after a mismatch, even the right link does nothing";

  std::string token = login();
  mark();
  // Each of these lacks a code or a state key (keys are matched case-sensitively, so "Code" and
  // "State" do not count). None of them touches the pending token.
  for (const std::string& incomplete :
       std::vector<std::string>{"quillmere://auth?state=" + token, "quillmere://auth?code=c",
                                "quillmere://auth", "quillmere://auth?Code=c&State=" + token}) {
    link(incomplete);
    EXPECT_EQ(pending(), token) << incomplete;
  }
  // A 63-character prefix is a complete link with a different state. It is a mismatch, so it
  // consumes the sign-in without navigating.
  link("quillmere://auth?code=c&state=" + token.substr(0, 63));
  EXPECT_FALSE(pending()) << "a shorter state differs";
  EXPECT_TRUE(new_calls().empty());

  // Nothing pending at all: a complete link does nothing.
  link("quillmere://auth?code=c&state=");
  EXPECT_TRUE(new_calls().empty());
}

TEST_F(SignInTest, CodeIsDecodedAndEncodedAgainFormStyle) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string query;  // "{}" stands for the token
    std::string redeem_query;
  } cases[] = {
      {"code=a+b%2Fc%26d%3D&state={}", "code=a+b%2Fc%26d%3D&state={}"},
      {"code=x%2By%7E%C3%A9&state={}", "code=x%2By%7E%C3%A9&state={}"},
      {"code=1&code=2&state={}", "code=2&state={}"},
      {"state={}&code=z", "code=z&state={}"},
      {"&&code=a&&state={}&extra=1&", "code=a&state={}"},
      {"code=&state={}", "code=&state={}"},
      {"code=%FF&state={}", "code=%EF%BF%BD&state={}"},
      {"code=q&state={}#fragment", "code=q&state={}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Every complete link consumes the pending token, so each case needs a fresh login.
    std::string token = login();
    auto fill = [&](std::string text) {
      // The search restarts from the front after each replacement. This ends because the hex token
      // never contains "{}".
      for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
        text.replace(at, 2, token);
      return text;
    };
    mark();
    link("quillmere://auth?" + fill(c.query));
    EXPECT_EQ(new_navigations(), (std::vector<std::string>{kRedeem + fill(c.redeem_query)}));
  }
}

TEST_F(SignInTest, UpperCaseAuthIsAPageNotASignIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string token = login();
  mark();
  // The "auth" host is matched case-sensitively. "AUTH" is therefore routed as an ordinary page,
  // query included, and the pending token survives.
  link("quillmere://AUTH/x?code=1&state=" + token);
  EXPECT_EQ(new_navigations(),
            (std::vector<std::string>{app_root() + "AUTH/x?code=1&state=" + token}));
  EXPECT_EQ(pending(), token);
}

TEST_F(SignInTest, OtherLinksOpenTheirPageOnTheBuiltInOrigin) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string link;
    std::optional<std::string> target;  // nothing: no navigation, no focus
  } cases[] = {
      {"quillmere://workspace/abc?x=1#top", app_root() + "workspace/abc?x=1#top"},
      {"quillmere://workspace", app_root() + "workspace"},
      {"quillmere://doc/a%20b/../c", app_root() + "doc/c"},
      {"quillmere://evil.test:8080/x", app_root() + "evil.test/x"},
      {"quillmere://x//elsewhere.test/p", app_root() + "x//elsewhere.test/p"},
      {"quillmere://%2F%2Felsewhere.test", app_root() + "%2F%2Felsewhere.test"},
      {"quillmere:///abc?x=1#f", app_root() + "?x=1#f"},
      {"quillmere://?q", app_root() + "?q"},
      {"quillmere:abc", app_root()},
      {"https://app.quillmere.com/x", std::nullopt},
      {"mailto:a@b.test", std::nullopt},
      {"quillmerex://workspace", std::nullopt},
  };
  // The window is hidden first, so every routed case must show and focus it again through
  // kNavigateAndFocus.
  ASSERT_TRUE(main().request_close());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    mark();
    link(c.link);
    if (c.target) {
      EXPECT_EQ(new_navigations(), (std::vector<std::string>{*c.target}));
      EXPECT_EQ(new_calls(), kNavigateAndFocus);
    } else {
      EXPECT_TRUE(new_calls().empty());
    }
  }
  // No link, routed or not, goes through the opener.
  EXPECT_TRUE(backend_->opened_urls().empty());
}

// A page link never opens the web application's API, where the sign-in
// endpoints live, in any spelling a lenient server might fold to "/api":
// only a checked "auth" link signs the window in.
TEST_F(SignInTest, PageLinksNeverOpenTheApplicationsApi) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string token = login();
  // The real pending token is used, so if any of these links reached the redeem address it would
  // sign in. The pending check after each link catches a consumed sign-in.
  const std::string q = "?code=attacker&state=" + token;
  // "a" percent-encoded nine times over.
  std::string nine_times = "%61";
  // Each round replaces the leading "%" with "%25": "%61", then "%2561", then "%252561". Eight
  // rounds leave eight "25" pairs, for nine layers of encoding in all.
  for (int i = 1; i < 9; ++i) nine_times = "%25" + nine_times.substr(1);
  const std::vector<std::string> hostile = {
      "quillmere://api/auth/desktop/redeem" + q,
      "quillmere://api/auth/desktop/start?state=x",
      "quillmere://api/config",
      "quillmere://api",
      "quillmere://api/",
      // Extensions, trailing dots, blanks and NULs, an index page.
      "quillmere://api/auth/desktop/redeem.json" + q,
      "quillmere://api/auth/desktop/redeem." + q,
      "quillmere://api/auth/desktop/redeem%20" + q,
      "quillmere://api/auth/desktop/redeem%00" + q,
      "quillmere://api/auth/desktop/redeem/index.html" + q,
      "quillmere://API./auth/desktop/redeem" + q,
      "quillmere://api.json/auth/desktop/redeem" + q,
      "quillmere://api%20/auth/desktop/redeem" + q,
      "quillmere://api%00/auth/desktop/redeem" + q,
      "quillmere://api%09%0A/auth/desktop/redeem" + q,
      "quillmere://%20api/auth/desktop/redeem" + q,
      "quillmere://api;jsessionid=1/auth/desktop/redeem" + q,
      "quillmere://api%3A%3A$DATA/auth/desktop/redeem" + q,
      // Case, Unicode case folding and compatibility forms.
      "quillmere://API/Auth/Desktop/REDEEM" + q,
      "quillmere://aPi/auth/des\u212Atop/redeem" + q,            // Kelvin sign
      "quillmere://ap\u0131/auth/desktop/redeem" + q,            // dotless i
      "quillmere://AP\u0130/auth/desktop/redeem" + q,            // dotted capital I
      "quillmere://api/auth/de\u017Fktop/redeem" + q,            // long s
      "quillmere://\uFF41\uFF50\uFF49/auth/desktop/redeem" + q,  // fullwidth
      "quillmere://\uFF21\uFF30\uFF29/auth/desktop/redeem" + q,
      "quillmere://%EF%BD%81pi/auth/desktop/redeem" + q,
      "quillmere://ap\u2071/auth/desktop/redeem" + q,       // superscript i
      "quillmere://\u00AApi/auth/desktop/redeem" + q,       // ordinal a
      "quillmere://a\u00ADpi/auth/desktop/redeem" + q,      // soft hyphen
      "quillmere://ap\u200Bi/auth/desktop/redeem" + q,      // zero-width space
      "quillmere://api\u00A0/auth/desktop/redeem" + q,      // no-break space
      "quillmere://api\u3000/auth/desktop/redeem" + q,      // ideographic space
      "quillmere://a\u0301pi/auth/desktop/redeem" + q,      // combining accent
      "quillmere://api\uFF0Ejson/auth/desktop/redeem" + q,  // fullwidth dot
      // Percent-encoding, once or many times, of letters and separators.
      "quillmere://%61pi/auth/desktop/redeem" + q,
      "quillmere://%2561pi/auth/desktop/redeem" + q,
      "quillmere://%252561pi/auth/desktop/redeem" + q,
      "quillmere://api%2Fauth%2Fdesktop%2Fredeem" + q,
      "quillmere://api%252Fauth/desktop/redeem" + q,
      "quillmere://api/auth/desktop/%72edeem" + q,
      "quillmere://" + nine_times + "pi",
      // Separators and dot segments the URL parser does not see.
      "quillmere://%2F%2Fapi/auth/desktop/redeem" + q,
      "quillmere://%5Capi/auth/desktop/redeem" + q,
      "quillmere://%20/api/auth/desktop/redeem" + q,
      "quillmere://x/..%2Fapi/auth/desktop/redeem" + q,
      "quillmere://x%2F..%2Fapi/auth/desktop/redeem" + q,
      "quillmere://x/%252e%252e/api/auth/desktop/redeem" + q,
      "quillmere://x/..%20/api/auth/desktop/redeem" + q,
      "quillmere://x/.../api/auth/desktop/redeem" + q,
      "quillmere://x/..;/api/auth/desktop/redeem" + q,
      "quillmere://x/..%3Bjsessionid=1/api/auth/desktop/redeem" + q,
      "quillmere://;/api/auth/desktop/redeem" + q,
      "quillmere://%3Bx/api/auth/desktop/redeem" + q,
      "quillmere://.json/api/auth/desktop/redeem" + q,
      "quillmere://x/%EF%BC%8E%EF%BC%8E/api/auth/desktop/redeem" + q,
      "quillmere://../api/auth/desktop/redeem" + q,
      "quillmere://%2e%2e/api/auth/desktop/redeem" + q,
      "quillmere://api//auth///desktop/redeem" + q,
      "quillmere://api/./auth/desktop/redeem" + q,
      "quillmere://api/auth%5Cdesktop%5Credeem" + q,
      "quillmere://api/auth\\desktop\\redeem" + q,
      "quillmere://api/auth/desktop/redeem#x",
  };
  ASSERT_TRUE(main().request_close());
  for (const auto& link_text : hostile) {
    SCOPED_TRACE(link_text);
    // Each link parses as a URL, so its refusal comes from the router rather than from the whole
    // batch being dropped as unparseable.
    ASSERT_TRUE(platform::url::parse(link_text)) << "a link the router sees";
    mark();
    link(link_text);
    // A refused page link causes no window call at all, not even focusing.
    EXPECT_TRUE(new_calls().empty()) << "no navigation, window not brought forward";
    EXPECT_EQ(pending(), token) << "the sign-in in progress is untouched";
  }
  // After every refusal the window is still hidden, so none of these links ever showed it.
  EXPECT_FALSE(main().visible());

  // Real pages, also those whose names merely start or end like the API's.
  struct Case {
    std::string link;
    std::string target;
  } pages[] = {
      {"quillmere://workspace/abc?x=1#top", app_root() + "workspace/abc?x=1#top"},
      {"quillmere://doc/7", app_root() + "doc/7"},
      {"quillmere://settings/api", app_root() + "settings/api"},
      {"quillmere://docs/api/auth/desktop/redeem", app_root() + "docs/api/auth/desktop/redeem"},
      {"quillmere://apiary/x", app_root() + "apiary/x"},
      {"quillmere://apis", app_root() + "apis"},
      {"quillmere://api-docs", app_root() + "api-docs"},
      {"quillmere://rapid", app_root() + "rapid"},
      {"quillmere://.api", app_root() + ".api"},
      {"quillmere://doc/v1.2/notes.txt", app_root() + "doc/v1.2/notes.txt"},
      {"quillmere://doc/a%20b", app_root() + "doc/a%20b"},
      {"quillmere://%C3%A9t%C3%A9/x", app_root() + "%C3%A9t%C3%A9/x"},
      {"quillmere://doc/a%2Fb", app_root() + "doc/a%2Fb"},
      {"quillmere://doc/a/../b", app_root() + "doc/b"},
      {"quillmere://AUTH/x", app_root() + "AUTH/x"},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.link);
    mark();
    link(c.link);
    EXPECT_EQ(new_navigations(), (std::vector<std::string>{c.target}));
    EXPECT_EQ(new_calls(), kNavigateAndFocus);
  }

  // The checked road still works.
  mark();
  // Refused links left the token pending, so a matching link still redeems.
  link("quillmere://auth?code=abc&state=" + token);
  EXPECT_EQ(new_navigations(), (std::vector<std::string>{kRedeem + "code=abc&state=" + token}));
}

// The event's payload must be a JSON array of absolute URL strings, or no
// link of it is handled.
TEST_F(SignInTest, PayloadRules) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string payload;
    std::vector<std::string> navigations;
  } cases[] = {
      {R"(["quillmere://a","quillmere://b"])", {app_root() + "a", app_root() + "b"}},
      {" \n[ \"quillmere://a\" ,\t\"quillmere://b\" ]\r\n ", {app_root() + "a", app_root() + "b"}},
      {R"(["https://elsewhere.test/","quillmere://b"])", {app_root() + "b"}},
      {R"([])", {}},
      {R"(["quillmere://a",5])", {}},
      {R"(["quillmere://a",null])", {}},
      {R"(["quillmere://a",["quillmere://b"]])", {}},
      {R"(["quillmere://a","not a url"])", {}},
      {R"(["quillmere://a",""])", {}},
      {R"(["quillmere://a"]x)", {}},
      {R"(["quillmere://a"],["quillmere://b"])", {}},
      {R"(["quillmere://a")", {}},
      {R"({"links":["quillmere://a"]})", {}},
      {R"("quillmere://a")", {}},
      {"quillmere://a", {}},
      {"", {}},
      {"[\"quillmere://a\xff\"]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    mark();
    deliver(c.payload);
    EXPECT_EQ(new_navigations(), c.navigations);
  }
}

TEST_F(SignInTest, LinksAtLaunchAreHandledOnceMainExists) {
  ASSERT_NO_FATAL_FAILURE(
      start({.launch_args = {"--minimized", "quillmere://workspace/abc", "https://elsewhere.test/",
                             "quillmere://auth?code=1&state=2", "quillmere://doc/7#c"}}));
  EXPECT_EQ(
      hrefs(main().navigations()),
      (std::vector<std::string>{app_root(), app_root() + "workspace/abc", app_root() + "doc/7#c"}));
  EXPECT_EQ(main().calls(),
            (std::vector<std::string>{"navigate", "show", "unminimize", "set_focus", "navigate",
                                      "show", "unminimize", "set_focus"}));
  EXPECT_FALSE(pending());
  // The listener is in place after them.
  mark();
  // A link arriving after start-up is routed too, so the event listener is also registered once
  // the launch links have been handled.
  link("quillmere://later");
  EXPECT_EQ(new_navigations(), (std::vector<std::string>{app_root() + "later"}));
}

}  // namespace
}  // namespace quillmere::testing
