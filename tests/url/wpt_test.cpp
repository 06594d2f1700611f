// The web-platform-tests URL data: every case of urltestdata.json and
// toascii.json, compared component by component.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/url/url.hpp"
#include "tools/url_to_json.hpp"

namespace {

using nlohmann::json;
namespace tools = quillmere::url_tools;

json load(const std::string& name) {
  std::ifstream in(std::string(URL_DATA_DIR) + "/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(tools::replace_lone_surrogates(text));
}

TEST(WebPlatformTests, UrlTestData) {
  json cases = load("urltestdata.json");
  int checked = 0;
  for (const auto& t : cases) {
    if (!t.is_object()) continue;
    ++checked;
    tools::UrlCase c{t["input"].get<std::string>(), std::nullopt};
    if (!t["base"].is_null()) c.base = t["base"].get<std::string>();
    auto got = tools::parse_to_json(c);
    std::string where = t.dump();
    if (t.contains("failure")) {
      EXPECT_TRUE(got.contains("failure")) << where << "\n  got " << got.dump();
      continue;
    }
    ASSERT_FALSE(got.contains("failure")) << where << "\n  got " << got.dump();
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port",
                            "pathname", "search", "hash", "origin"}) {
      if (t.contains(key)) {
        EXPECT_EQ(got[key], t[key]) << key << " of " << where;
      }
    }
  }
  EXPECT_EQ(checked, 866);
}

TEST(WebPlatformTests, ToAscii) {
  json cases = load("toascii.json");
  int checked = 0;
  for (const auto& t : cases) {
    if (!t.is_object()) continue;
    ++checked;
    std::string input = t["input"].get<std::string>();
    auto u = platform::url::parse("https://" + input + "/x");
    if (t["output"].is_null()) {
      EXPECT_FALSE(u) << input << " gave " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << input << " failed: " << u.error().name;
    EXPECT_EQ(u->host(), t["output"].get<std::string>()) << input;
    EXPECT_EQ(u->path(), "/x") << input;
  }
  EXPECT_EQ(checked, 47);
}

}  // namespace
