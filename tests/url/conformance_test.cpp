// The URL library against the URL Standard's reference implementation
// (npm whatwg-url, pinned) on the committed corpus (tests/url/corpus): every
// case's components, or failure, must match what the reference gave, except
// for the cases listed in known_differences.jsonl, where the reference is
// behind the Standard and the library must give the listed result. Results
// go through the same conversion as the url-json tool.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/url_to_json.hpp"

namespace {

using nlohmann::json;
using quillmere::url_tools::CaseKind;
using quillmere::url_tools::parse_to_json;
using quillmere::url_tools::read_case;
using quillmere::url_tools::replace_lone_surrogates;
using quillmere::url_tools::run_case_to_json;
using quillmere::url_tools::UrlCase;

std::vector<std::string> read_lines(const std::string& name) {
  std::string path = std::string(URL_CORPUS_DIR) + "/" + name;
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot open " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<UrlCase> read_cases(const std::vector<std::string>& lines) {
  std::vector<UrlCase> cases;
  for (const auto& line : lines) {
    std::string error;
    auto c = read_case(line, &error);
    EXPECT_TRUE(c) << error << " in: " << line;
    cases.push_back(c.value_or(UrlCase{}));
  }
  return cases;
}

json parse_line(const std::string& line) {
  return json::parse(replace_lone_surrogates(line));
}

std::string key_of(const UrlCase& c) {
  return json::array({c.input, c.base ? json(*c.base) : json(nullptr)}).dump();
}

template <class Json>
std::string show(const Json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string show(const std::string& text) {
  return show(json(text));
}

// What differs between the reference's result and ours, or "" when they
// agree. A failure in the reference's result carries no name, so only
// failing at all counts.
template <class Ours>
std::string compare(const json& reference, const Ours& ours) {
  bool reference_fails = reference.contains("failure");
  bool ours_fails = ours.contains("failure");
  if (reference_fails != ours_fails)
    return reference_fails ? "the reference fails, ours parses" : "ours fails";
  if (reference_fails) return "";
  std::string fields;
  for (const auto& [name, value] : reference.items()) {
    bool same = ours.contains(name) && ours.at(name).is_string() && value.is_string() &&
                ours.at(name).template get<std::string>() == value.template get<std::string>();
    if (!same) fields += (fields.empty() ? "" : ", ") + name;
  }
  return fields.empty() ? "" : "differs in " + fields;
}

TEST(UrlCorpus, MatchesTheReferenceOnEveryCase) {
  auto cases = read_cases(read_lines("inputs.jsonl"));
  auto expected_lines = read_lines("expected.jsonl");
  ASSERT_GE(cases.size(), 2000u);
  ASSERT_EQ(cases.size(), expected_lines.size())
      << "inputs.jsonl and expected.jsonl do not line up";

  std::map<std::string, json> known;
  for (const auto& line : read_lines("known_differences.jsonl")) {
    auto c = read_case(line);
    ASSERT_TRUE(c) << line;
    known[key_of(*c)] = parse_line(line);
  }

  std::size_t mismatches = 0, skipped = 0;
  std::ostringstream report;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const UrlCase& c = cases[i];
    if (known.contains(key_of(c))) {
      ++skipped;
      continue;
    }
    json reference = parse_line(expected_lines[i]);
    auto ours = parse_to_json(c);
    std::string difference = compare(reference, ours);
    if (difference.empty()) continue;
    if (++mismatches > 300) continue;  // the count below still says how many
    report << "\n  line " << i + 1 << ": " << difference << "\n    input:    " << show(c.input)
           << "\n    base:     " << (c.base ? show(*c.base) : "(none)")
           << "\n    expected: " << show(reference) << "\n    ours:     " << show(ours);
  }
  EXPECT_EQ(skipped, known.size()) << "known differences that are not in the corpus";
  EXPECT_EQ(mismatches, 0u) << mismatches << " of " << cases.size()
                            << " cases differ from the reference" << report.str();
}

// Each known difference must be a corpus case where the reference still
// gives something else than the listed result, and the library must give
// that result: a failure, or the listed components. An entry whose result
// is null is only skipped.
TEST(UrlCorpus, KnownDifferencesGiveTheCurrentResult) {
  auto cases = read_cases(read_lines("inputs.jsonl"));
  auto expected_lines = read_lines("expected.jsonl");
  ASSERT_EQ(cases.size(), expected_lines.size());
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < cases.size(); ++i) index[key_of(cases[i])] = i;

  for (const auto& line : read_lines("known_differences.jsonl")) {
    SCOPED_TRACE(line);
    auto c = read_case(line);
    ASSERT_TRUE(c);
    json entry = parse_line(line);
    EXPECT_FALSE(entry.value("reason", "").empty()) << "no reason given";
    ASSERT_TRUE(entry.contains("expected")) << "no expected result";
    auto at = index.find(key_of(*c));
    ASSERT_NE(at, index.end()) << "not a corpus case";
    const json& right = entry["expected"];
    if (right.is_null()) continue;
    json reference = parse_line(expected_lines[at->second]);
    EXPECT_NE(compare(right, reference), "")
        << "the reference gives this result: the entry is stale";
    auto ours = parse_to_json(*c);
    EXPECT_EQ(compare(right, ours), "") << "ours: " << show(ours);
  }
}

TEST(UrlJsonLines, ReadsCasesAndReplacesLoneSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string line;
    std::string input;
    std::optional<std::string> base;
  };
  const Row rows[] = {
      {R"({"input":"a\ud800b"})", "a" + fffd + "b", std::nullopt},
      {R"({"input":"\udc00"})", fffd, std::nullopt},
      {R"({"input":"x\ud800"})", "x" + fffd, std::nullopt},
      {R"({"input":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", std::nullopt},
      {R"({"input":"\ud800\ud800\udc00"})", fffd + "\xF0\x90\x80\x80", std::nullopt},
      {R"({"input":"\udc00\ud800"})", fffd + fffd, std::nullopt},
      {R"({"input":"\\ud800"})", "\\ud800", std::nullopt},
      {R"({"input":"\"\ud800\\"})", "\"" + fffd + "\\", std::nullopt},
      {R"({"input":"x","base":null})", "x", std::nullopt},
      {R"({"base":"\uDFFF","input":""})", "", fffd},
      {R"({"input":"\u0000","base":"sc:"})", std::string(1, '\0'), "sc:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    std::string error;
    auto c = read_case(row.line, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->input, row.input);
    EXPECT_EQ(c->base, row.base);
  }
  for (const char* bad :
       {R"({"input":1})", R"({"base":"x"})", R"({"input":"x","base":2})", R"(["x"])",
        R"({"input":"x")", "\"x\"", R"({"domain":1})", R"({"input":"x","set":"path","value":"y"})",
        R"({"input":"x","set":"query"})", R"({"input":"x","set":"fragment","value":2})"}) {
    std::string error;
    EXPECT_FALSE(read_case(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The setter and domain lines the fuzz script sends: read, then run.
TEST(UrlJsonLines, SetterAndDomainCases) {
  struct Row {
    std::string line;
    CaseKind kind;
    std::string result;  // one field of the result: "href" or "ascii" or "failure"
    std::string value;
  };
  const Row rows[] = {
      {R"({"domain":"EXAMPLE.com"})", CaseKind::domain_to_ascii, "ascii", "example.com"},
      {R"({"domain":"a b"})", CaseKind::domain_to_ascii, "failure", "domain-invalid-code-point"},
      {R"({"domain":"M\u00fcnchen.de"})", CaseKind::domain_to_ascii, "ascii", "xn--mnchen-3ya.de"},
      {R"({"input":"sc:a  ?q","set":"query","value":null})", CaseKind::set_query, "href",
       "sc:a %20"},
      {R"({"input":"x","base":"http://h/p","set":"query","value":"a b"})", CaseKind::set_query,
       "href", "http://h/x?a%20b"},
      {R"({"input":"http://h/#f","set":"fragment","value":"`"})", CaseKind::set_fragment, "href",
       "http://h/#%60"},
      {R"({"input":"nope","set":"fragment","value":"x"})", CaseKind::set_fragment, "failure",
       "missing-scheme-non-relative-URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    std::string error;
    auto c = read_case(row.line, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->kind, row.kind);
    auto result = run_case_to_json(*c);
    ASSERT_TRUE(result.contains(row.result)) << show(result);
    EXPECT_EQ(result[row.result], row.value);
  }
}

}  // namespace
