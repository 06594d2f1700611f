// The address policy: which hosts count as the application's own, and what
// window "main" does with navigations and new-window requests.
#include <gtest/gtest.h>

#include "program_fixture.hpp"
#include "src/lib/address_policy.hpp"

namespace quillmere::testing {
namespace {

// The rows fix where base_domain cuts: a host with three or more dot-separated labels, empty
// labels included, loses its first label and that label's dot, so "a..b" (labels "a", "", "b")
// gives ".b" and ".." gives "."; a host with at most one dot, such as "example.com", "localhost",
// "." or "", comes back unchanged.
TEST(BaseDomain, DropsExactlyTheFirstLabelOfLongerHosts) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"a.b.example.com", "b.example.com"},
      {"app.example.com", "example.com"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"", ""},
      // Empty labels count like any other.
      {"a..b", ".b"},
      {".a.b", "a.b"},
      {"a.b.", "b."},
      {".", "."},
      {"..", "."},
  };
  // Streaming the host names the failing row, since EXPECT_EQ goes on to the remaining cases after
  // a mismatch.
  for (const auto& c : cases) EXPECT_EQ(base_domain(c.host), c.expected) << "host " << c.host;
}

// One row for expect_internal: a candidate address and whether is_internal must accept it against
// that call's base.
struct InternalCase {
  const char* url;
  bool internal;
};

// Parses the base once and checks every candidate against it; the failure message names both, so a
// failing row can be found within a long list.
void expect_internal(const char* base, std::initializer_list<InternalCase> cases) {
  Url app = U(base);
  for (const auto& c : cases)
    EXPECT_EQ(is_internal(U(c.url), app), c.internal) << c.url << " against " << base;
}

// Against a base three labels deep, a candidate needs the same scheme and the same effective port
// (an explicit 443 equals the https default) and a host ending in ".example.com" at any depth,
// compared without regard to case; path, query, fragment and credentials are ignored. The bare
// "example.com", a trailing dot, look-alike suffixes, IP literals and inline schemes fail. The
// shell's own pages and about: addresses pass whatever their scheme or port.
TEST(IsInternal, AgainstABaseOnASubDomain) {
  expect_internal("https://app.example.com", {
                                                 {"https://app.example.com/", true},
                                                 {"https://app.example.com:443/x", true},
                                                 {"https://APP.Example.com/", true},
                                                 {"https://x.example.com/a?b#c", true},
                                                 {"https://a.b.example.com/", true},
                                                 {"https://user:pw@x.example.com/", true},
                                                 {"https://example.com/", false},
                                                 {"https://app.example.com:8443/", false},
                                                 {"http://app.example.com/", false},
                                                 {"wss://app.example.com/", false},
                                                 {"https://example.com.other.net/", false},
                                                 {"https://badexample.com/", false},
                                                 {"https://app.example.com./", false},
                                                 {"https://127.0.0.1/", false},
                                                 {"https://[::1]/", false},
                                                 {"data:text/html,x", false},
                                                 {"blob:https://app.example.com/0b1c", false},
                                                 {"mailto:a@example.com", false},
                                                 // The shell's own pages and about: addresses,
                                                 // whatever their scheme or port.
                                                 {"about:blank", true},
                                                 {"about:srcdoc", true},
                                                 {"shell://localhost/index.html", true},
                                                 {"shell://elsewhere/x", true},
                                                 {"http://shell.localhost:1234/x", true},
                                                 {"https://shell.localhost/", true},
                                             });
}

// With a two-label base, the base host itself passes as well as any subdomain, while "com" alone
// and hosts that merely end in the same letters do not; the scheme must still be https.
TEST(IsInternal, AgainstABaseOfTwoLabels) {
  expect_internal("https://example.com", {
                                             {"https://example.com/", true},
                                             {"https://x.example.com/", true},
                                             {"https://a.b.example.com/", true},
                                             {"https://notexample.com/", false},
                                             {"https://com/", false},
                                             {"http://example.com/", false},
                                         });
}

// With an explicit port in the base, every candidate must carry that exact port: the https
// default, whether implicit or written as 443, fails against 8443, and so does a neighbouring
// port.
TEST(IsInternal, AgainstABaseWithAPort) {
  expect_internal("https://app.example.com:8443", {
                                                      {"https://app.example.com:8443/", true},
                                                      {"https://x.example.com:8443/", true},
                                                      {"https://app.example.com/", false},
                                                      {"https://app.example.com:443/", false},
                                                      {"https://x.example.com:8444/", false},
                                                  });
}

// Tests below call start() before anything else, then drive window "main" through main() and
// inspect the headless backend through backend_.
class AddressPolicyTest : public ProgramTest {};

// Every navigation of window "main", frames included: internal and inline
// addresses load; everything else is blocked, and only http, https and
// mailto addresses reach the desktop's handler.
TEST_F(AddressPolicyTest, NavigationStaysOpensOrDrops) {
  // Stops the test at once if starting the program fails, rather than running every case against a
  // program that never started.
  ASSERT_NO_FATAL_FAILURE(start());
  // allowed is the return value of request_navigation; opened means this exact address, and
  // nothing else, was handed to the backend's opener during the request.
  struct Case {
    const char* url;
    bool allowed;
    bool opened;
  } cases[] = {
      {"https://app.quillmere.com/documents/4", true, false},
      {"https://eu.quillmere.com/", true, false},
      {"about:blank", true, false},
      {"shell://localhost/index.html", true, false},
      {"data:text/html,<p>hi</p>", true, false},
      {"blob:https://app.quillmere.com/7f1e", true, false},
      {"https://elsewhere.test/p?q=1#f", false, true},
      {"http://app.quillmere.com/", false, true},
      {"https://quillmere.com/", false, true},
      {"mailto:someone@example.com?subject=hi", false, true},
      {"tel:+31201234567", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://files.test/x", false, false},
      {"quillmere://workspace/abc", false, false},
  };
  // Each address is tried once as a top-level page and once as a frame with identical
  // expectations, so where a navigation comes from never changes the outcome.
  for (bool main_frame : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.url) + (main_frame ? " (page)" : " (frame)"));
      // The backend's list of opened addresses grows over the whole test, so only the entries
      // added by this one request are compared.
      std::size_t opened_before = backend_->opened_urls().size();
      EXPECT_EQ(main().request_navigation(U(c.url), main_frame), c.allowed);
      std::vector<std::string> opened(backend_->opened_urls().begin() + opened_before,
                                      backend_->opened_urls().end());
      if (c.opened) {
        // The expected value is the href of the parsed address, so it matches whatever form the
        // opener receives after parsing rather than the raw table text.
        EXPECT_EQ(opened, (std::vector<std::string>{U(c.url).href()}));
      } else {
        EXPECT_TRUE(opened.empty());
      }
    }
  }
}

// After a successful load, the opener is made to fail: the blocked navigation must still return
// false, and the page must stay on the last allowed address.
TEST_F(AddressPolicyTest, BlockedNavigationKeepsThePageEvenWhenTheOpenerFails) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Gives a known current page to compare against at the end of the test.
  ASSERT_TRUE(main().request_navigation(U("https://app.quillmere.com/doc")));
  // From here on, every call to the backend's open_url service fails.
  backend_->fail(platform::headless::Service::open_url);
  EXPECT_FALSE(main().request_navigation(U("https://elsewhere.test/")));
  EXPECT_EQ(main().url()->href(), "https://app.quillmere.com/doc");
}

// A page's request for a new window never opens one: internal addresses
// load in window "main", http(s) and mailto go to the desktop, the rest is
// dropped.
TEST_F(AddressPolicyTest, NewWindowRequestsAreAlwaysDenied) {
  ASSERT_NO_FATAL_FAILURE(start());
  // navigates_main and opened are never both true in any row; the data: row, although allowed as a
  // navigation above, does neither here.
  struct Case {
    const char* url;
    bool navigates_main;
    bool opened;
  } cases[] = {
      {"https://x.quillmere.com/doc?id=1", true, false},
      {"https://app.quillmere.com/print", true, false},
      {"mailto:someone@example.com", false, true},
      {"https://elsewhere.test/", false, true},
      {"javascript:window.close()", false, false},
      {"tel:+31201234567", false, false},
      {"data:text/html,x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Both lists persist across rows, so each request is judged only by what it appends to them.
    std::size_t navigations_before = main().navigations().size();
    std::size_t opened_before = backend_->opened_urls().size();
    // Every row expects deny, whatever happens to the address afterwards.
    EXPECT_EQ(main().request_new_window(U(c.url)), platform::NewWindowResponse::deny);
    std::vector<Url> navigated(main().navigations().begin() + navigations_before,
                               main().navigations().end());
    std::vector<std::string> opened(backend_->opened_urls().begin() + opened_before,
                                    backend_->opened_urls().end());
    // An internal address produces exactly one navigation of window "main" to its href; any other
    // address produces none.
    EXPECT_EQ(hrefs(navigated), c.navigates_main ? std::vector<std::string>{U(c.url).href()}
                                                 : std::vector<std::string>{});
    EXPECT_EQ(opened,
              c.opened ? std::vector<std::string>{U(c.url).href()} : std::vector<std::string>{});
  }
  // No popup is counted, and the backend still holds only its single window.
  EXPECT_EQ(main().popups_opened(), 0);
  EXPECT_EQ(backend_->windows().size(), 1u);
}

// A click on a link with the target "_blank" (or with Control or Shift
// held) to an http(s), mailto or tel address has no effect, also when it
// comes from inside a frame, where no page script stops it; other link
// targets and scripts' requests follow the new-window rule.
TEST_F(AddressPolicyTest, NewTabLinkClicksHaveNoEffectFromAnyFrame) {
  // In the rows, a LinkClick whose second field is true behaves like a "_blank" target, matching
  // the held-modifier case described above.
  ASSERT_NO_FATAL_FAILURE(start());
  using platform::LinkClick;
  struct Case {
    const char* url;
    std::optional<LinkClick> click;
    bool navigates_main;
    bool opened;
  } cases[] = {
      {"https://app.quillmere.com/page2", LinkClick{"_blank", false}, false, false},
      {"https://x.quillmere.com/doc", LinkClick{"", true}, false, false},
      {"https://elsewhere.test/", LinkClick{"_blank", false}, false, false},
      {"http://elsewhere.test/", LinkClick{"somewin", true}, false, false},
      {"mailto:someone@example.com", LinkClick{"_blank", false}, false, false},
      {"tel:+31201234567", LinkClick{"_blank", false}, false, false},
      // A named target, or a script's request: the usual rule.
      {"https://app.quillmere.com/page2", LinkClick{"somewin", false}, true, false},
      {"https://elsewhere.test/", LinkClick{"somewin", false}, false, true},
      {"https://app.quillmere.com/page2", std::nullopt, true, false},
      {"https://elsewhere.test/", std::nullopt, false, true},
      // Not an address the desktop opens: the usual rule too.
      {"data:text/html,x", LinkClick{"_blank", false}, false, false},
  };
  for (const auto& c : cases) {
    // Requests without a link click are labelled "(script)" in failure messages.
    SCOPED_TRACE(std::string(c.url) + " " + (c.click ? c.click->target : "(script)"));
    std::size_t navigations_before = main().navigations().size();
    std::size_t opened_before = backend_->opened_urls().size();
    // Apart from the link click, the features stay default-constructed; std::nullopt stands for a
    // request that did not come from a link click.
    platform::NewWindowFeatures features;
    features.link_click = c.click;
    EXPECT_EQ(main().request_new_window(U(c.url), features), platform::NewWindowResponse::deny);
    // Counts are compared instead of contents because each request may add at most one entry to
    // either list.
    EXPECT_EQ(main().navigations().size() - navigations_before, c.navigates_main ? 1u : 0u);
    EXPECT_EQ(backend_->opened_urls().size() - opened_before, c.opened ? 1u : 0u);
  }
  EXPECT_EQ(main().popups_opened(), 0);
}

// When loading the internal address in window "main" fails, the request is still denied and no
// popup is opened in its place.
TEST_F(AddressPolicyTest, NewWindowDeniesWhenNavigatingMainFails) {
  ASSERT_NO_FATAL_FAILURE(start());
  backend_->fail(platform::headless::Service::navigate);
  EXPECT_EQ(main().request_new_window(U("https://x.quillmere.com/")),
            platform::NewWindowResponse::deny);
  EXPECT_EQ(main().popups_opened(), 0);
}

}  // namespace
}  // namespace quillmere::testing
