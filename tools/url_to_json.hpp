// Converts between the JSON lines the URL conformance tools exchange and the
// URL library: one case {"input": ..., "base": ...} in, one object with the
// components under the names node's URL class uses (or {"failure": name})
// out. Shared by the url-json command and the corpus test so both judge the
// library the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

namespace quillmere::url_tools {

// What a case asks of the library: parse the input (against the base),
// parse and then set the query or fragment to `value` (nothing: remove
// it), or run domain to ASCII on the input.
enum class CaseKind { parse, set_query, set_fragment, domain_to_ascii };

// One case: the input text, the optional base text, and for the setters
// the value to set.
struct UrlCase {
  std::string input;
  std::optional<std::string> base;
  CaseKind kind = CaseKind::parse;
  std::optional<std::string> value;
};

// Rewrites every \uXXXX escape of an unpaired UTF-16 surrogate in a JSON
// text to \ufffd, so the strict JSON reader accepts it and the string holds
// U+FFFD where node would put it before parsing a URL.
std::string replace_lone_surrogates(std::string_view json_text);

// Reads one case from a JSON line: {"input": ..., "base": ...} with "base"
// absent or null; with "set": "query" or "fragment" and "value" (a string,
// or null to remove) for a setter; or {"domain": ...} for domain to ASCII.
// On a line that is not such an object, returns nothing and sets *error
// when given.
std::optional<UrlCase> read_case(std::string_view line, std::string* error = nullptr);

// The components of a parsed URL as node's URL reports them: href, origin,
// protocol, username, password, host, hostname, port, pathname, search, hash.
nlohmann::ordered_json url_to_json(const platform::url::Url& url);

// Parses the case (the base first, when there is one) and returns the
// components, or {"failure": name} with the name of the fault; a base that
// fails reports the base's fault.
nlohmann::ordered_json parse_to_json(const UrlCase& url_case);

// Runs any kind of case: the components as parse_to_json gives them (after
// the setter, for a setter case), or for domain to ASCII {"ascii": ...} or
// {"failure": name}.
nlohmann::ordered_json run_case_to_json(const UrlCase& url_case);

}  // namespace quillmere::url_tools
