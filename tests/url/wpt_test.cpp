// The web-platform-tests URL data: every case of urltestdata.json and
// toascii.json, compared component by component. The cases the URL Standard
// has changed since the snapshot (superseded.jsonl, with the reason and the
// current result) are checked against the current result, and must still
// differ from the snapshot's.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/url/url.hpp"
#include "tools/url_to_json.hpp"

namespace {

using nlohmann::json;
namespace tools = quillmere::url_tools;

// Loads the web-platform-tests URL data from URL_DATA_DIR and checks the URL parser against every
// object case in it. Both tests follow the same steps: load the snapshot file, load that file's
// overrides from superseded.jsonl keyed by input and base, then, for each object case, check the
// override if one exists and otherwise the snapshot's own expectation. Entries that are not
// objects are skipped and not counted. Each test ends by checking how many cases it saw and that
// every override matched a case.
json load(const std::string& name) {
  std::ifstream in(std::string(URL_DATA_DIR) + "/" + name);
  // A missing or unreadable file leaves text empty, so json::parse throws and the test fails
  // rather than passing with no cases.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(tools::replace_lone_surrogates(text));
}

// The superseded cases of one file, by input and base, with the current
// result.
std::map<std::pair<std::string, json>, json> superseded(const std::string& file) {
  std::ifstream in(std::string(URL_DATA_DIR) + "/superseded.jsonl");
  // This is an EXPECT, not an ASSERT: without the file the map stays empty and every case is
  // checked against the snapshot.
  EXPECT_TRUE(in) << "no superseded.jsonl";
  std::map<std::pair<std::string, json>, json> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json entry = json::parse(tools::replace_lone_surrogates(line));
    // Every line must give a nonempty reason, including lines for the other data file.
    EXPECT_FALSE(entry.value("reason", "").empty()) << line;
    if (entry["file"] != file) continue;
    // A missing base is stored as JSON null, which matches the null base of a snapshot case, so
    // the lookup below needs no special case. If two lines share a key, the later line wins.
    out[{entry["input"].get<std::string>(), entry.value("base", json())}] = entry["expected"];
  }
  return out;
}

TEST(WebPlatformTests, UrlTestData) {
  json cases = load("urltestdata.json");
  auto changed = superseded("urltestdata.json");
  int checked = 0;
  std::size_t superseded_seen = 0;
  for (const auto& t : cases) {
    if (!t.is_object()) continue;
    ++checked;
    tools::UrlCase c;
    c.input = t["input"].get<std::string>();
    // A null base leaves c.base empty, so the input is parsed on its own.
    if (!t["base"].is_null()) c.base = t["base"].get<std::string>();
    auto got = tools::parse_to_json(c);
    std::string where = t.dump();
    auto now = changed.find({c.input, t["base"]});
    if (now != changed.end()) {
      ++superseded_seen;
      const json& current = now->second;
      // When the current result is a failure, the snapshot must have expected success and the
      // parser must fail; no components are compared.
      if (current.contains("failure")) {
        EXPECT_FALSE(t.contains("failure")) << "the snapshot fails too: " << where;
        EXPECT_TRUE(got.contains("failure")) << where << "\n  got " << got.dump();
        continue;
      }
      // This is an ASSERT because got holds no components to compare.
      ASSERT_FALSE(got.contains("failure")) << where << "\n  got " << got.dump();
      // The snapshot counts as different if it expected failure, or if any key in the current
      // result has another value there; keys the snapshot lacks do not count. For example, a
      // current href of "a" against a snapshot href of "b" is a difference.
      bool snapshot_differs = t.contains("failure");
      for (const auto& [key, value] : current.items()) {
        EXPECT_EQ(got[key], value) << key << " of " << where;
        if (t.contains(key) && t[key] != value) snapshot_differs = true;
      }
      EXPECT_TRUE(snapshot_differs) << "the snapshot gives the current result: " << where;
      continue;
    }
    if (t.contains("failure")) {
      EXPECT_TRUE(got.contains("failure")) << where << "\n  got " << got.dump();
      continue;
    }
    ASSERT_FALSE(got.contains("failure")) << where << "\n  got " << got.dump();
    // Only keys present in the case are checked, so a case listing only href checks only href.
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port",
                            "pathname", "search", "hash", "origin"}) {
      if (t.contains(key)) {
        EXPECT_EQ(got[key], t[key]) << key << " of " << where;
      }
    }
  }
  // Pins the snapshot size, so a truncated or swapped data file fails here.
  EXPECT_EQ(checked, 866);
  // If an override never matched a case, superseded_seen falls short of the map size.
  EXPECT_EQ(superseded_seen, changed.size()) << "superseded cases that are not in the snapshot";
}

TEST(WebPlatformTests, ToAscii) {
  json cases = load("toascii.json");
  auto changed = superseded("toascii.json");
  int checked = 0;
  std::size_t superseded_seen = 0;
  for (const auto& t : cases) {
    if (!t.is_object()) continue;
    ++checked;
    std::string input = t["input"].get<std::string>();
    // Each domain becomes the host of an https URL, so the result is what the full URL parser
    // makes of it.
    auto u = platform::url::parse("https://" + input + "/x");
    json output = t["output"];
    auto now = changed.find({input, json()});
    if (now != changed.end()) {
      ++superseded_seen;
      // An override must differ from the snapshot output and then replaces it for the checks
      // below.
      EXPECT_NE(output, now->second) << "the snapshot gives the current result: " << input;
      output = now->second;
    }
    // A null output means the whole URL must fail to parse.
    if (output.is_null()) {
      EXPECT_FALSE(u) << input << " gave " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << input << " failed: " << u.error().name;
    EXPECT_EQ(u->host(), output.get<std::string>()) << input;
    // The path check catches input that spills past the host: an input of "a/b" would parse with
    // host "a" and path "/b/x".
    EXPECT_EQ(u->path(), "/x") << input;
  }
  EXPECT_EQ(checked, 47);
  EXPECT_EQ(superseded_seen, changed.size()) << "superseded cases that are not in the snapshot";
}

}  // namespace
