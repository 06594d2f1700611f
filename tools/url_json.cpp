// url-json: runs the URL parser over JSON lines for the conformance tools.
//
//   url-json                     reads case lines from stdin ({"input": ...,
//                                "base": ...}, optionally with "set" and
//                                "value", or {"domain": ...}), writes one
//                                result object per line
//   url-json --bench FILE ITER   parses the cases of FILE ITER times and
//                                prints {"urls_per_second": N, "parsed": n}
//
// Blank lines are skipped; a line that is not a case gets {"error": ...} so
// the output stays aligned with the input.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"
#include "tools/url_to_json.hpp"

namespace {

using quillmere::url_tools::UrlCase;

std::string dump(const nlohmann::ordered_json& j) {
  // The library only produces ASCII, but never let a stray byte abort a run.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int convert_lines(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string error;
    auto c = quillmere::url_tools::read_case(line, &error);
    if (!c) {
      out << dump({{"error", error}}) << '\n';
      continue;
    }
    out << dump(quillmere::url_tools::run_case_to_json(*c)) << '\n';
  }
  out.flush();
  return out ? 0 : 1;
}

int bench(const char* path, const char* iterations_text) {
  std::ifstream file(path);
  if (!file) {
    std::cerr << "url-json: cannot open " << path << '\n';
    return 2;
  }
  char* end = nullptr;
  long iterations = std::strtol(iterations_text, &end, 10);
  if (*end != '\0' || iterations <= 0) {
    std::cerr << "url-json: ITER must be a positive number\n";
    return 2;
  }
  std::vector<UrlCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string error;
    auto c = quillmere::url_tools::read_case(line, &error);
    if (!c) {
      std::cerr << "url-json: bad case line: " << error << '\n';
      return 2;
    }
    cases.push_back(std::move(*c));
  }

  // Like node's new URL(input, base), a case with a base parses the base
  // text on every call. One untimed pass first, as on node's side.
  auto pass = [&cases](std::size_t& href_bytes) {
    std::uint64_t parsed = 0;
    for (const auto& c : cases) {
      auto u = c.base ? platform::url::parse(c.input, std::string_view(*c.base))
                      : platform::url::parse(c.input);
      if (u) {
        ++parsed;
        href_bytes += u->href().size();
      }
    }
    return parsed;
  };
  std::size_t href_bytes = 0;
  std::uint64_t parsed = pass(href_bytes);
  href_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) pass(href_bytes);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double total = static_cast<double>(cases.size()) * static_cast<double>(iterations);
  nlohmann::ordered_json result;
  result["urls_per_second"] = seconds > 0 ? static_cast<std::uint64_t>(total / seconds) : 0;
  result["parsed"] = parsed;
  result["inputs"] = cases.size();
  result["iterations"] = iterations;
  result["seconds"] = seconds;
  // Printing the byte count keeps the compiler from dropping the hrefs.
  result["href_bytes"] = href_bytes;
  std::cout << dump(result) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 1) return convert_lines(std::cin, std::cout);
  if (argc == 4 && std::string_view(argv[1]) == "--bench") return bench(argv[2], argv[3]);
  std::cerr << "usage: url-json < cases.jsonl\n       url-json --bench FILE ITER\n";
  return 2;
}
