// The bridge's wire format, without a display: what the isolated script
// posts is parsed into a request, and answers are written as the page
// expects them.
#include <gtest/gtest.h>

#include <string>

#include "platform/gtk/bridge.hpp"

namespace platform::gtk::bridge {
namespace {

// Each message is two layers of JSON: the outer object's "request" must be a string that holds the
// request's own JSON, so a request given as an object is refused. Any JSON number is taken as an
// id, 2.5 included, but a string id is not. A missing payload becomes JSON null.
TEST(Bridge, ParsesWhatTheIsolatedScriptPosts) {
  struct Case {
    const char* message;
    bool ok;
    // Holds the expected origin when `ok` is true, and the expected error text otherwise.
    const char* origin_or_error;
    const char* command;
    // A payload turns into bytes only when its object has the single key "__bytes" and every
    // element fits 0..255. The 256 case and the extra-key case stay plain JSON. An empty list
    // still gives empty bytes.
    InvokePayload payload;
  } cases[] = {
      {R"({"origin":"http://127.0.0.1:8080","href":"http://127.0.0.1:8080/a",)"
       R"("request":"{\"id\":3,\"cmd\":\"notify\",\"payload\":{\"title\":\"t\"}}"})",
       true, "http://127.0.0.1:8080", "notify", Json{{"title", "t"}}},
      {R"({"origin":"shell://localhost","request":"{\"id\":1,\"cmd\":\"plugin:app|version\"}"})",
       true, "shell://localhost", "plugin:app|version", Json(nullptr)},
      {R"({"origin":"null","request":"{\"id\":2.5,\"cmd\":\"x\",\"payload\":[1,2]}"})", true,
       "null", "x", Json{1, 2}},
      // Bytes only in exactly the {"__bytes": [0..255, ...]} form.
      {R"({"origin":"o","request":"{\"id\":1,\"cmd\":\"b\",\"payload\":{\"__bytes\":[0,7,255]}}"})",
       true, "o", "b", std::vector<std::uint8_t>{0, 7, 255}},
      {R"({"origin":"o","request":"{\"id\":1,\"cmd\":\"b\",\"payload\":{\"__bytes\":[256]}}"})",
       true, "o", "b", Json{{"__bytes", {256}}}},
      {R"({"origin":"o","request":"{\"id\":1,\"cmd\":\"b\",\"payload\":{\"__bytes\":[1],\"x\":1}}"})",
       true, "o", "b", Json{{"__bytes", {1}}, {"x", 1}}},
      {R"({"origin":"o","request":"{\"id\":1,\"cmd\":\"b\",\"payload\":{\"__bytes\":[]}}"})", true,
       "o", "b", std::vector<std::uint8_t>{}},
      // Malformed messages.
      {"not json", false, "the message is not an object", "", Json()},
      {R"({"request":"{\"id\":1,\"cmd\":\"x\"}"})", false, "the message has no origin", "", Json()},
      {R"({"origin":"o","request":{"id":1,"cmd":"x"}})", false, "the message has no request", "",
       Json()},
      {R"({"origin":"o","request":"[1]"})", false, "the request is not an object", "", Json()},
      {R"({"origin":"o","request":"{\"id\":\"1\",\"cmd\":\"x\"}"})", false, "the request has no id",
       "", Json()},
      {R"({"origin":"o","request":"{\"id\":1,\"cmd\":7}"})", false, "the request has no command",
       "", Json()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message(c.message);
    // ASSERT ends the test on a mismatch, so the branches below only read the side of the result
    // that exists.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.message;
    if (!c.ok) {
      EXPECT_EQ(parsed.error().message, c.origin_or_error) << c.message;
      continue;
    }
    EXPECT_EQ(parsed->origin, c.origin_or_error) << c.message;
    EXPECT_EQ(parsed->command, c.command) << c.message;
    EXPECT_EQ(parsed->payload, c.payload) << c.message;
  }
}

TEST(Bridge, RepliesCarryTheIdAndNeverThrowOnBadText) {
  // The reply's id is written back as the same number it came with, so 3 stays 3 and 2.5 stays
  // 2.5.
  EXPECT_EQ(reply_text(3, true, Json{{"a", 1}}), R"({"id":3,"ok":true,"value":{"a":1}})");
  // A refusal has the same shape as a success: ok is false and the reason text goes in "value".
  EXPECT_EQ(reply_text(2.5, false, "Command x not allowed by ACL"),
            R"({"id":2.5,"ok":false,"value":"Command x not allowed by ACL"})");
  // Text that is not UTF-8 is replaced, not thrown on.
  EXPECT_EQ(reply_text(1, true, std::string("a\xff")),
            "{\"id\":1,\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

// The script and the native side meet only through these strings, so any rename has to happen on
// both sides.
TEST(Bridge, TheIsolatedScriptUsesTheNamesTheNativeSideRegisters) {
  std::string script(isolated_script());
  for (const char* needle : {"handlers.shellipc", "'__shell_ipc_request'", "'__shell_ipc_reply'",
                             "location.origin", "location.href"})
    EXPECT_NE(script.find(needle), std::string::npos) << needle;
  // This must match the "handlers.shellipc" lookup found in the script above.
  EXPECT_STREQ(kHandlerName, "shellipc");
}

}  // namespace
}  // namespace platform::gtk::bridge
