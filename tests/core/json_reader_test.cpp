// The reader of outside JSON text: what it reads, where it stops, and that
// depth is a limit with its own error rather than the stack's.
#include "platform/core/json_reader.hpp"
#include "platform/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace platform {
namespace {

// Each text is read with a depth limit of 16. The result must equal the expected value both as a
// Json and as dumped text.
TEST(JsonReader, ReadsValuesAsAPageWroteThem) {
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {" {\"a\" : [1, -2, 3.5, true, false, null, \"x\"]}\n",
       Json{{"a", {1, -2, 3.5, true, false, nullptr, "x"}}}},
      {"{}", Json::object()},
      {"[]", Json::array()},
      {"[[],{},[{}]]", Json::parse("[[],{},[{}]]")},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20ac\\ud83d\\ude00\"",
       Json("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"\"\\u0000\"", Json(std::string(1, '\0'))},
      {"9223372036854775807", Json(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"18446744073709551615", Json(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"1e-400", Json(0.0)},
      {"0.0000000000000000000000000000000000000000000000000000000000000001e-300", Json(0.0)},
      {"1.5E+3", Json(1500.0)},
      // Member order is kept; a repeated name keeps its first place and its
      // last value, as in a page's JSON.parse.
      {"{\"b\":1,\"a\":2,\"b\":3}", Json::parse("{\"b\":3,\"a\":2}")},
      {"{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k0\":"
       "9}",
       Json::parse("{\"k0\":9,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,"
                   "\"k8\":8}")},
  };
  for (const auto& c : cases) {
    // The second argument is the depth limit.
    auto read = read_json(c.text, 16);
    ASSERT_TRUE(read) << c.text << ": " << read.error().what;
    EXPECT_EQ(*read, c.expected) << c.text;
    // Comparing the dumps as well makes member order part of the check.
    EXPECT_EQ(read->dump(), c.expected.dump()) << c.text;
  }
}

// Each bad text must give a syntax error with the listed message and byte offset. For example,
// "[1,]" stops at offset 3, the ']', while numbers out of range report their start, 0.
TEST(JsonReader, SaysWhatIsWrongAndWhere) {
  struct Case {
    std::string text;
    const char* what;
    std::size_t offset;
  } cases[] = {
      {"", "unexpected end of text", 0},
      {"   ", "unexpected end of text", 3},
      {"nul", "unexpected character", 0},
      {"[1,]", "unexpected character", 3},
      {"{\"a\":1,}", "expected a member name", 7},
      {"{\"a\" 1}", "expected ':'", 5},
      {"[1 2]", "expected ',' or ']'", 3},
      {"{\"a\":1 \"b\"}", "expected ',' or '}'", 7},
      {"[1] x", "text after the value", 4},
      {"\"abc", "unterminated string", 4},
      {"\"a\tb\"", "control character in a string", 2},
      {"\"\\x\"", "invalid escape", 1},
      {"\"\\u12G4\"", "invalid \\u escape", 1},
      {"01", "invalid number", 1},
      {"-", "invalid number", 1},
      {"1.", "invalid number", 2},
      {"1e+", "invalid number", 3},
      {"1e400", "number out of range", 0},
      {"-1e400", "number out of range", 0},
      {"123456789e301", "number out of range", 0},
  };
  for (const auto& c : cases) {
    auto read = read_json(c.text, 16);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, JsonReadError::Kind::syntax) << c.text;
    EXPECT_EQ(read.error().what, c.what) << c.text;
    EXPECT_EQ(read.error().offset, c.offset) << c.text;
  }
}

TEST(JsonReader, DepthIsALimitNotTheStack) {
  auto nested = [](std::size_t levels) {
    std::string text;
    // Odd levels open an object with key "k" and even levels an array. The closing loop walks back
    // with the same parity so the brackets pair up; nested(2) is "[{\"k\":0}]".
    for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "0";
    for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  // 128 levels pass at limit 128, and one more gives too_deep rather than a syntax error.
  EXPECT_TRUE(read_json(nested(128), 128));
  auto over = read_json(nested(129), 128);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, JsonReadError::Kind::too_deep);
  // Far deeper than any stack would take recursively.
  auto deep = read_json(nested(1000000), 128);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, JsonReadError::Kind::too_deep);
}

// The writer gives what nlohmann's dump gives, only faster; text that is
// not UTF-8 comes out with U+FFFD in its place.
TEST(JsonWriter, WritesWhatDumpWrites) {
  // Covers int64 minimum, uint64 maximum, negative zero, control and non-ASCII characters, an
  // embedded NUL, and nested empty containers.
  const Json values[] = {
      nullptr,
      true,
      Json::array(),
      Json::object(),
      -9223372036854775807LL - 1,
      18446744073709551615ULL,
      2.5,
      1e300,
      -0.0,
      "plain",
      std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0 \xC3\xA9\xF0\x9F\x98\x80", 22),
      Json::parse(R"({"b":[1,{"a":null,"":[]}],"a":"x"})"),
  };
  for (const Json& v : values) {
    std::string written;
    // write_json appends to the string it is given.
    write_json(written, v);
    EXPECT_EQ(written, v.dump()) << v.dump();
  }
  // Starting non-empty shows that write_json appends and leaves the prefix alone.
  std::string written = "prefix ";
  // The input holds four bytes that do not form valid UTF-8, and the expected text has one U+FFFD
  // for each.
  write_json(written, Json(std::string("a\xFF\xED\xA0\x80"
                                       "b")));
  EXPECT_EQ(written,
            "prefix \"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace platform
