// The opener's page command under the scope its grant carries: the program
// grants it to no page, and a capability that grants it opens only the
// addresses of the opener's URL scope.
#include <gtest/gtest.h>

#include "platform/core/json.hpp"
#include "platform/plugins/opener.hpp"
#include "program_fixture.hpp"

namespace quillmere::testing {
namespace {

using platform::Json;

constexpr const char* kOpenUrl = "plugin:opener|open_url";

std::string grant(const std::string& permissions) {
  return R"({"identifier":"opener-probe","windows":["main"],"local":false,)"
         R"("remote":{"urls":["https://app.quillmere.com/*"]},"permissions":)" +
         permissions + "}";
}

class OpenerScopeTest : public ProgramTest {
 protected:
  platform::headless::IpcAnswer open(const std::string& url) {
    return main().invoke(kOpenUrl, Json{{"url", url}});
  }
};

TEST_F(OpenerScopeTest, NoPageMayOpenByDefault) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto answer = open("https://example.org/");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_TRUE(backend_->opened_urls().empty());
}

// The default set's URL scope: mailto, tel, http and https addresses open;
// nothing else does, whatever the page passes.
TEST_F(OpenerScopeTest, TheDefaultSetOpensOnlyItsUrlScope) {
  ASSERT_NO_FATAL_FAILURE(start());
  app().add_capability(grant(R"(["opener:default"])"));
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // nothing: refused
  } cases[] = {
      {"https://example.org/a?b#c", "https://example.org/a?b#c"},
      {"http://example.org", "http://example.org/"},
      {"HTTPS://Example.ORG/x", "https://example.org/x"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"tel:+31201234567", "tel:+31201234567"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"quillmere://auth?code=1&state=2", std::nullopt},
      {"ftp://example.org/", std::nullopt},
      {"smb://server/share", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::size_t before = backend_->opened_urls().size();
    auto answer = open(c.url);
    if (c.opened) {
      EXPECT_TRUE(answer.ok) << answer.value.dump();
      ASSERT_EQ(backend_->opened_urls().size(), before + 1);
      EXPECT_EQ(backend_->opened_urls().back(), *c.opened);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, "Not allowed to open url " + c.url);
      EXPECT_EQ(backend_->opened_urls().size(), before);
    }
  }
}

// The command without the URL scope opens nothing; the scope without the
// command is no grant at all.
TEST_F(OpenerScopeTest, CommandAndScopeAreBothNeeded) {
  ASSERT_NO_FATAL_FAILURE(start());
  app().add_capability(grant(R"(["opener:allow-default-urls"])"));
  EXPECT_EQ(open("https://example.org/").value,
            "Command plugin:opener|open_url not allowed by ACL");
  app().add_capability(grant(R"(["opener:allow-open-url"])"));
  // The manifest-wide scope from the first capability now applies.
  EXPECT_TRUE(open("https://example.org/").ok);
  EXPECT_EQ(backend_->opened_urls(), std::vector<std::string>{"https://example.org/"});
}

TEST_F(OpenerScopeTest, TheCommandAloneOpensNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  app().add_capability(grant(R"(["opener:allow-open-url"])"));
  auto answer = open("https://example.org/");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Not allowed to open url https://example.org/");
  EXPECT_TRUE(backend_->opened_urls().empty());
}

TEST_F(OpenerScopeTest, ArgumentsAreChecked) {
  ASSERT_NO_FATAL_FAILURE(start());
  app().add_capability(grant(R"(["opener:default"])"));
  auto missing = main().invoke(kOpenUrl, Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `url` for command `plugin:opener|open_url`: command "
            "plugin:opener|open_url missing required key url");
  auto named = main().invoke(kOpenUrl, Json{{"url", "https://example.org/"}, {"with", "firefox"}});
  EXPECT_FALSE(named.ok);
  EXPECT_TRUE(main().invoke(kOpenUrl, Json{{"url", "https://example.org/"}, {"with", nullptr}}).ok);
  EXPECT_EQ(backend_->opened_urls(), std::vector<std::string>{"https://example.org/"});
}

// Denied values win over allowed ones.
TEST(OpenerScope, DeniedValuesWin) {
  platform::acl::ScopeValues scope{{Json{{"url", "https://*"}}},
                                   {Json{{"url", "https://evil.example/*"}}}};
  auto in = [&](const char* text) {
    return platform::plugins::url_in_scope(scope, *platform::url::parse(text));
  };
  EXPECT_TRUE(in("https://good.example/"));
  EXPECT_FALSE(in("https://evil.example/x"));
  EXPECT_FALSE(in("http://good.example/"));
  EXPECT_FALSE(platform::plugins::url_in_scope({}, *platform::url::parse("https://a.example/")));
}

}  // namespace
}  // namespace quillmere::testing
