// The page commands as a page of the web application calls them: answers,
// argument failures with their exact texts, and what reaches the desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/manifests.hpp"
#include "config/page_commands.hpp"
#include "platform/core/acl/permissions.hpp"
#include "platform/core/json.hpp"
#include "program_fixture.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/setup.hpp"

namespace quillmere::testing {
namespace {

using platform::Json;

// Returns n copies of piece, or an empty string for n = 0; the tests use it to build texts just
// past a length limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// take_chars keeps the first n Unicode scalar values rather than bytes or visible characters. With
// n = 1, "e" followed by a combining accent keeps only "e", and a flag built from two scalar
// values keeps only the first. A text shorter than n comes back whole, and n = 0 gives "".
TEST(TakeChars, CountsScalarValuesNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},          // é é é
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},  // two emoji
      {"e\xCC\x81x", 1, "e"},                                       // e + combining acute
      {"\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1", 1, "\xF0\x9F\x87\xB3"},  // a flag is two
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC\xE2\x82\xAC"},  // shorter than n
  };
  for (const auto& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.expected) << c.text;
}

// Every test in this fixture starts with a running program; a fatal failure in start() ends SetUp
// before the test body runs.
class CommandsTest : public ProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }
};

// The rows set the limits at 120 scalar values for the title and 300 for the body. A title of 121
// two-byte characters is cut to 120 characters (240 bytes), not to 120 bytes, and a body of
// exactly 300 is kept.
TEST_F(CommandsTest, NotifyShortensTitleAndBodyByScalarValues) {
  struct Case {
    std::string title, body;
    std::string shown_title, shown_body;
  } cases[] = {
      {repeat("a", 121), repeat("b", 300), repeat("a", 120), repeat("b", 300)},
      {repeat("a", 120), repeat("b", 301), repeat("a", 120), repeat("b", 300)},
      {repeat("\xC3\xA9", 121), repeat("\xE2\x82\xAC", 301), repeat("\xC3\xA9", 120),
       repeat("\xE2\x82\xAC", 300)},
      {repeat("\xF0\x9F\x98\x80", 200), "", repeat("\xF0\x9F\x98\x80", 120), ""},
      // A combining accent is a scalar value of its own: the cut falls
      // between the letter and its accent.
      {repeat("a", 119) + "e\xCC\x81", "x", repeat("a", 119) + "e", "x"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    std::size_t before = backend_->notifications().size();
    auto answer = main().invoke("notify", Json{{"title", c.title}, {"body", c.body}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nullptr);
    // ASSERT rather than EXPECT, because back() would otherwise read the previous row's
    // notification.
    ASSERT_EQ(backend_->notifications().size(), before + 1);
    EXPECT_EQ(backend_->notifications().back().title, c.shown_title);
    EXPECT_EQ(backend_->notifications().back().body, c.shown_body);
  }
}

// Argument failures come back with the shell's texts, and the title is read
// before the body.
TEST_F(CommandsTest, ArgumentFailuresOfEveryCommand) {
  // The payload is either JSON or raw bytes; the bytes row checks the text given for a payload
  // that is not JSON at all.
  struct Case {
    const char* command;
    platform::InvokePayload payload;
    std::string answer;
  } cases[] = {
      {"notify", Json{{"title", 5}, {"body", 6}},
       "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string"},
      {"notify", Json{{"body", "b"}},
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"notify", Json{{"title", "t"}},
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"notify", Json{{"title", "t"}, {"body", nullptr}},
       "invalid args `body` for command `notify`: invalid type: null, expected a string"},
      {"notify", Json::array({"t", "b"}),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"notify", std::vector<std::uint8_t>{0x7b, 0x7d},
       "invalid args `title` for command `notify`: command notify expected a value for key title "
       "but the IPC call used a bytes payload"},
      {"set_badge", Json{{"count", -1}},
       "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
      {"set_badge", Json{{"count", 2.5}},
       "invalid args `count` for command `set_badge`: invalid type: floating point `2.5`, "
       "expected u32"},
      {"set_badge", Json{{"count", 4294967296ull}},
       "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"set_badge", Json{{"count", "7"}},
       "invalid args `count` for command `set_badge`: invalid type: string \"7\", expected u32"},
      {"set_badge", Json::object(),
       "invalid args `count` for command `set_badge`: command set_badge missing required key "
       "count"},
      {"open_external", Json{{"url", 1}},
       "invalid args `url` for command `open_external`: invalid type: integer `1`, expected a "
       "string"},
      {"open_external", Json::object(),
       "invalid args `url` for command `open_external`: command open_external missing required "
       "key url"},
  };
  // Every argument failure is answered with ok false and the exact text from the table. The first
  // row, where both fields are wrong, names only title, which shows the title is read before the
  // body.
  for (const auto& c : cases) {
    auto answer = main().invoke(c.command, c.payload);
    EXPECT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.answer);
  }
  // None of the failed calls had a side effect on the desktop.
  EXPECT_TRUE(backend_->notifications().empty());
  EXPECT_FALSE(main().badge());
  EXPECT_TRUE(backend_->opened_urls().empty());
}

// When the notification service fails, the failure text becomes the answer; the extra "icon" key
// causes no argument failure.
TEST_F(CommandsTest, NotifyReturnsTheServiceFailureText) {
  backend_->fail(platform::headless::Service::notification);
  auto answer = main().invoke("notify", Json{{"title", "t"}, {"body", "b"}, {"icon", "x"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "notification service unavailable");
}

TEST_F(CommandsTest, AppInfoAnswersVersionThenPlatform) {
  auto answer = main().invoke("app_info", Json{{"ignored", true}});
  ASSERT_TRUE(answer.ok);
  // Comparing the dumped text, not the parsed value, fixes the key order as well.
  EXPECT_EQ(answer.value.dump(), R"({"version":"0.1.2","platform":"linux"})");
}

// A count of 0 removes the badge, and the largest u32 value, 4294967295, is kept as it is. badge()
// holds a 64-bit value, which is wide enough for it.
TEST_F(CommandsTest, SetBadgeShowsOrRemovesTheNumber) {
  struct Case {
    std::uint64_t count;
    std::optional<std::int64_t> badge;
  } cases[] = {{7, 7}, {0, std::nullopt}, {4294967295u, 4294967295}, {1, 1}, {0, std::nullopt}};
  for (const auto& c : cases) {
    auto answer = main().invoke("set_badge", Json{{"count", c.count}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(main().badge(), c.badge) << c.count;
  }
  // Each of the five calls, the removals included, reaches set_badge_count exactly once.
  EXPECT_EQ(main().calls(), std::vector<std::string>(5, "set_badge_count"));

  backend_->fail(platform::headless::Service::badge);
  // A failing badge service still gives a successful answer.
  EXPECT_TRUE(main().invoke("set_badge", Json{{"count", 3}}).ok) << "a failure is dropped";
}

// Only text that does not parse as an absolute address (empty, free text, a relative path) is
// refused with "invalid url". Any parsed scheme is accepted with a null answer, but only http,
// https and mailto addresses reach the opener.
TEST_F(CommandsTest, OpenExternalHandsOnlySystemSchemesToTheDesktop) {
  struct Case {
    const char* url;
    bool ok;
    bool opened;
  } cases[] = {
      {"https://elsewhere.test/a?b=c", true, true},
      {"http://elsewhere.test/", true, true},
      {"mailto:someone@example.com", true, true},
      {"tel:+31201234567", true, false},
      {"javascript:alert(1)", true, false},
      {"file:///etc/passwd", true, false},
      {"quillmere://auth?code=1&state=2", true, false},
      {"not a url", false, false},
      {"", false, false},
      {"/api/relative", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::size_t before = backend_->opened_urls().size();
    auto answer = main().invoke("open_external", Json{{"url", c.url}});
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.ok ? Json(nullptr) : Json("invalid url"));
    std::vector<std::string> opened(backend_->opened_urls().begin() + before,
                                    backend_->opened_urls().end());
    EXPECT_EQ(opened,
              c.opened ? std::vector<std::string>{U(c.url).href()} : std::vector<std::string>{});
  }
  backend_->fail(platform::headless::Service::open_url);
  // A failure of the opener is not passed on to the page; the answer is still null.
  EXPECT_EQ(main().invoke("open_external", Json{{"url", "https://elsewhere.test/"}}).value, nullptr)
      << "the opener's failure is dropped";
}

// The one list of page commands, the handler table, the app manifest and the
// run-time capability agree: every listed command has a handler, every
// handler is listed, and a page of the web application may call each of them.
TEST_F(CommandsTest, EveryListedCommandHasAHandlerAndIsGranted) {
  std::set<std::string_view> listed(config::kPageCommands.begin(), config::kPageCommands.end());
  // Turning the list into a set drops duplicates, so unequal sizes show a command was listed
  // twice.
  ASSERT_EQ(listed.size(), config::kPageCommands.size()) << "a command is listed twice";
  std::set<std::string_view> handled;
  for (const auto& handler : page_command_handlers()) handled.insert(handler.name);
  EXPECT_EQ(handled, listed);

  auto manifests = config::manifest_table();
  const auto& app_manifest = manifests.at(std::string(platform::acl::kAppManifest));
  // The manifest holds exactly two permissions per command, an allow and a deny identifier, and
  // both are checked below.
  EXPECT_EQ(app_manifest.permissions.size(), 2 * listed.size());
  // The run-time capability for the application root grants exactly one permission per command,
  // and each grant is that command's allow identifier.
  auto granted = Json::parse(runtime_capability(U(app_root())))["permissions"];
  EXPECT_EQ(granted.size(), listed.size());
  for (std::string_view command : config::kPageCommands) {
    SCOPED_TRACE(command);
    auto allow = platform::acl::allow_identifier(command);
    ASSERT_TRUE(app_manifest.permissions.contains(allow));
    EXPECT_EQ(app_manifest.permissions.at(allow).commands_allow,
              std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(app_manifest.permissions.contains(platform::acl::deny_identifier(command)));
    EXPECT_NE(std::find(granted.begin(), granted.end(), Json(allow)), granted.end());

    // The page's call reaches the handler: neither refused nor unknown.
    auto answer = main().invoke(std::string(command), Json::object());
    // An empty argument object may still fail on its arguments, but the answer must not be the
    // refusal text or the not-found text.
    std::string refused = "Command " + std::string(command) + " not allowed by ACL";
    std::string unknown = "Command " + std::string(command) + " not found";
    EXPECT_NE(answer.value, Json(refused));
    EXPECT_NE(answer.value, Json(unknown));
  }
}

// Command names are exact: a name that differs only in case never reaches
// a command. The shell's authority refuses it first; the handler itself
// does not take it either.
TEST_F(CommandsTest, NamesDifferingInCaseAreNotCommands) {
  for (const char* name : {"Notify", "APP_INFO", "Set_badge", "desktop_Login", "open_External"}) {
    SCOPED_TRACE(name);
    // The payload carries every key the real commands read, so a refusal cannot come from a
    // missing argument.
    auto answer = main().invoke(name, Json{{"title", "t"}, {"body", "b"}, {"count", 1}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string("Command ") + name + " not allowed by ACL");

    bool replied = false;
    // Builds a call aimed straight at invoke_handler, skipping the authority's check; the reply
    // callback records whether any answer was sent.
    platform::Invoke call(app(), app().get_window("main")->webview(), name, Json::object(),
                          [&](bool, Json) { replied = true; });
    // invoke_handler returns false for a name it does not take, leaves the call unanswered and
    // never sends a reply.
    EXPECT_FALSE(invoke_handler(call));
    EXPECT_FALSE(call.answered());
    EXPECT_FALSE(replied);
  }
  EXPECT_TRUE(backend_->notifications().empty());
}

}  // namespace
}  // namespace quillmere::testing
