// The bridge's wire format: what a backend's page-side glue posts is parsed into a request, every
// message that cannot be read is refused with a text and the id to answer it with, and answers are
// written as the page expects them.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/bridge_wire.hpp"

namespace platform::bridge {
namespace {

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(BridgeWire, ParsesWhatTheIsolatedScriptPosts) {
  struct Case {
    std::string message;
    const char* origin;
    const char* command;
    InvokePayload payload;
  } cases[] = {
      {"http://127.0.0.1:8080\n{\"id\":3,\"cmd\":\"notify\",\"payload\":{\"title\":\"t\"}}",
       "http://127.0.0.1:8080", "notify", Json{{"title", "t"}}},
      {"shell://localhost\n{\"id\":1,\"cmd\":\"plugin:app|version\"}", "shell://localhost",
       "plugin:app|version", Json(nullptr)},
      {"null\n {\"id\":2.5, \"cmd\":\"x\",\n\"payload\":[1,2]} ", "null", "x", Json{1, 2}},
      // The request text may hold line feeds; the origin ends at the first.
      {"o\n{\"id\":1,\"cmd\":\"x\",\"payload\":\"a\\nb\"}\n", "o", "x", Json("a\nb")},
      // Bytes only in exactly the {"__bytes": [0..255, ...]} form.
      {R"(o
{"id":1,"cmd":"b","payload":{"__bytes":[0,7,255]}})",
       "o", "b", std::vector<std::uint8_t>{0, 7, 255}},
      {R"(o
{"id":1,"cmd":"b","payload":{"__bytes":[256]}})",
       "o", "b", Json{{"__bytes", {256}}}},
      {R"(o
{"id":1,"cmd":"b","payload":{"__bytes":[1],"x":1}})",
       "o", "b", Json{{"__bytes", {1}}, {"x", 1}}},
      {R"(o
{"id":1,"cmd":"b","payload":{"__bytes":[]}})",
       "o", "b", std::vector<std::uint8_t>{}},
      // Lone surrogates (an emoji cut in half) become U+FFFD, written as an
      // escape or as the bytes a lenient UTF-16 conversion gives; whole
      // pairs stay what they are.
      {R"(o
{"id":1,"cmd":"x","payload":["a\ud83d","\ude00b","\ud83d\u0041","\ud83d\ude00"]})",
       "o", "x",
       Json{"a\xEF\xBF\xBD",
            "\xEF\xBF\xBD"
            "b",
            "\xEF\xBF\xBD"
            "A",
            "\xF0\x9F\x98\x80"}},
      {"o\n{\"id\":1,\"cmd\":\"x\",\"payload\":\"a\xED\xA0\xBD"
       "b\xFF\"}",
       "o", "x",
       Json("a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD")},
      // Nesting up to the limit, the request object counting as one level.
      {"o\n{\"id\":1,\"cmd\":\"x\",\"payload\":" + nested(kMaxDepth - 1) + "}", "o", "x",
       Json::parse(nested(kMaxDepth - 1))},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message(c.message);
    ASSERT_TRUE(parsed.has_value()) << c.message << ": " << parsed.error().error;
    EXPECT_EQ(parsed->origin, c.origin) << c.message;
    EXPECT_EQ(parsed->command, c.command) << c.message;
    EXPECT_EQ(parsed->payload, c.payload) << c.message;
  }
}

TEST(BridgeWire, EveryMessageThatCannotBeReadIsRefusedWithATextAndTheIdToAnswer) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string large = "{\"id\":10,\"cmd\":\"notify\",\"payload\":{\"title\":\"" +
                            std::string(kMaxRequestBytes, 'a') + "\"}}";
  struct Case {
    std::string message;
    Json id;
    std::string error;
  } cases[] = {
      {"", nullptr, "the message has no origin"},
      {"o\n", nullptr, "the request is not valid JSON: unexpected end of text at byte 0"},
      {"o\nnull", nullptr, "the request is not an object"},
      {"o\n[1]", nullptr, "the request is not an object"},
      {"o\n{\"id\":4,\"cmd\":\"x\",\"payload\":{\"a\":", 4,
       "the request is not valid JSON: unexpected end of text at byte 33"},
      {"o\n{\"id\":5,\"cmd\":\"x\"}junk", 5,
       "the request is not valid JSON: text after the value at byte 18"},
      {std::string("o\n{\"id\":6,\"cmd\":\"x\"}\0", 21), 6,
       "the request is not valid JSON: text after the value at byte 18"},
      {std::string("o\n{\"id\":6,\"cmd\":\"a\0b\"}", 23), 6,
       "the request is not valid JSON: control character in a string at byte 16"},
      {"o\n{\"id\":1e400,\"cmd\":\"x\"}", nullptr,
       "the request is not valid JSON: number out of range at byte 6"},
      {"o\n{\"id\":[1],\"cmd\":\"x\"}", nullptr, "the request has no id"},
      {"o\n{\"id\":\"1\",\"cmd\":\"x\"}", nullptr, "the request has no id"},
      {"o\n{\"cmd\":\"x\"}", nullptr, "the request has no id"},
      {"o\n{\"id\":1,\"cmd\":7}", 1, "the request has no command"},
      {"o\n{\"id\":7,\"cmd\":\"x\",\"payload\":" + nested(kMaxDepth) + "}", 7, kTooDeepText},
      {"o\n{ \"id\" : 8 , \"cmd\":\"x\",\"payload\":" + deep + "}", 8, kTooDeepText},
      {"o\n" + deep, nullptr, kTooDeepText},
      {"o\n" + large, 10, kTooLargeText},
  };
  for (const auto& c : cases) {
    auto parsed = parse_message(c.message);
    ASSERT_FALSE(parsed.has_value()) << c.message.substr(0, 80);
    EXPECT_EQ(parsed.error().error, c.error) << c.message.substr(0, 80);
    EXPECT_EQ(parsed.error().id, c.id) << c.message.substr(0, 80);
  }
}

TEST(BridgeWire, RepliesCarryTheIdAndNeverThrowOnBadText) {
  EXPECT_EQ(reply_text(3, true, Json{{"a", 1}}), R"({"id":3,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_text(2.5, false, "Command x not allowed by ACL"),
            R"({"id":2.5,"ok":false,"value":"Command x not allowed by ACL"})");
  EXPECT_EQ(reply_text(nullptr, false, kTooLargeText),
            R"({"id":null,"ok":false,"value":"the request is larger than 4 MiB"})");
  // Text that is not UTF-8 is replaced, not thrown on.
  EXPECT_EQ(reply_text(1, true, std::string("a\xff")),
            "{\"id\":1,\"ok\":true,\"value\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace platform::bridge
