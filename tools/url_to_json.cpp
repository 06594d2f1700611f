/*
 * Turns URL test cases given as JSON lines into JSON results for the conformance tools. A line has
 * lone surrogate escapes replaced, then read_case checks its shape and builds a UrlCase of one of
 * four kinds. run_case_to_json dispatches on that kind: a domain goes to domain_to_ascii, a plain
 * case goes to parse_to_json, and a set case is parsed and then has its query or fragment
 * replaced. url_to_json writes a parsed URL as named string components, and every parse failure
 * becomes {"failure": error name}.
 */
#include "tools/url_to_json.hpp"

#include <cstdint>
#include <exception>

#include "platform/url/ascii.hpp"
#include "platform/url/idna.hpp"

namespace quillmere::url_tools {

namespace {

namespace url = platform::url;

// The code unit of the "\uXXXX" escape starting at text[at], if there is one.
std::optional<std::uint16_t> unicode_escape_at(std::string_view text, std::size_t at) {
  // An escape needs six characters, a backslash, 'u' and four hex digits; anything shorter or
  // different is not an escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint16_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int v = platform::ascii::hex_value(text[i]);
    if (v < 0) return std::nullopt;
    unit = static_cast<std::uint16_t>(unit * 16 + v);
  }
  return unit;
}

bool is_high_surrogate(std::uint16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

std::string text_or_empty(std::optional<std::string_view> s) {
  return s ? std::string(*s) : std::string();
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      auto unit = unicode_escape_at(text, i);
      if (unit && is_high_surrogate(*unit)) {
        auto next = unicode_escape_at(text, i + 6);
        if (next && is_low_surrogate(*next)) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (unit && is_low_surrogate(*unit)) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      // Any other escape: keep it whole so an escaped quote or backslash
      // cannot end the string early.
      out.append(text.substr(i, 2));
      // If the backslash is the last character, substr copies just that one and i moves past the
      // end, which ends the loop.
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// If "domain" is present it takes priority and all other keys are ignored. error is written only
// when it is non-null.
std::optional<UrlCase> read_case(std::string_view line, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<UrlCase> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(replace_lone_surrogates(line));
  } catch (const std::exception& e) {
    // JSON syntax errors report the library's own message.
    return fail(e.what());
  }
  if (!j.is_object()) return fail("not a JSON object");
  auto domain = j.find("domain");
  if (domain != j.end()) {
    if (!domain->is_string()) return fail("\"domain\" is not a string");
    return UrlCase{domain->get<std::string>(), std::nullopt, CaseKind::domain_to_ascii,
                   std::nullopt};
  }
  auto input = j.find("input");
  if (input == j.end() || !input->is_string()) return fail("\"input\" is not a string");
  UrlCase c;
  c.input = input->get<std::string>();
  auto base = j.find("base");
  // An absent or null base both leave c.base empty.
  if (base != j.end() && !base->is_null()) {
    if (!base->is_string()) return fail("\"base\" is neither a string nor null");
    c.base = base->get<std::string>();
  }
  auto set = j.find("set");
  if (set != j.end()) {
    // These compare the JSON value with a string, so a "set" that is not a string falls through to
    // the failure.
    if (*set == "query") {
      c.kind = CaseKind::set_query;
    } else if (*set == "fragment") {
      c.kind = CaseKind::set_fragment;
    } else {
      return fail("\"set\" is neither \"query\" nor \"fragment\"");
    }
    auto value = j.find("value");
    // "value" is required whenever "set" is present; null leaves c.value empty.
    if (value == j.end() || !(value->is_string() || value->is_null()))
      return fail("\"value\" is neither a string nor null");
    if (value->is_string()) c.value = value->get<std::string>();
  }
  return c;
}

nlohmann::ordered_json url_to_json(const url::Url& u) {
  // host joins hostname and port: "example.com" with port 8080 gives "example.com:8080", and with
  // no port host equals hostname.
  std::string hostname = text_or_empty(u.host());
  std::string port = u.port() ? std::to_string(*u.port()) : std::string();
  std::string host = port.empty() ? hostname : hostname + ":" + port;
  // node shows an empty query or fragment the same as an absent one.
  std::string query = text_or_empty(u.query());
  std::string fragment = text_or_empty(u.fragment());

  nlohmann::ordered_json j;
  j["href"] = u.href();
  j["origin"] = u.origin().serialize();
  j["protocol"] = std::string(u.scheme()) + ":";
  j["username"] = std::string(u.username());
  j["password"] = std::string(u.password());
  j["host"] = host;
  j["hostname"] = hostname;
  j["port"] = port;
  j["pathname"] = std::string(u.path());
  // The "?" and "#" prefixes are added only when the text is nonempty, so "a?" with an empty query
  // gives a search of "".
  j["search"] = query.empty() ? query : "?" + query;
  j["hash"] = fragment.empty() ? fragment : "#" + fragment;
  return j;
}

// The base is parsed on its own first, so a bad base reports the base's error name rather than the
// input's.
nlohmann::ordered_json parse_to_json(const UrlCase& c) {
  auto failure = [](const url::ParseError& e) {
    return nlohmann::ordered_json{{"failure", std::string(e.name)}};
  };
  std::optional<url::Url> base;
  if (c.base) {
    auto parsed_base = url::parse(*c.base);
    if (!parsed_base) return failure(parsed_base.error());
    base = std::move(*parsed_base);
  }
  // The base is passed by pointer, or as nullptr when the case has no base.
  auto parsed = url::parse(c.input, base ? &*base : nullptr);
  if (!parsed) return failure(parsed.error());
  return url_to_json(*parsed);
}

// Set cases repeat the parse steps of parse_to_json, then apply the setter before rendering. A
// null value reaches the setter as an empty optional.
nlohmann::ordered_json run_case_to_json(const UrlCase& c) {
  if (c.kind == CaseKind::domain_to_ascii) {
    auto ascii = url::domain_to_ascii(c.input);
    if (!ascii) return {{"failure", std::string(ascii.error().name)}};
    return {{"ascii", *ascii}};
  }
  if (c.kind == CaseKind::parse) return parse_to_json(c);
  std::optional<url::Url> base;
  if (c.base) {
    auto parsed_base = url::parse(*c.base);
    if (!parsed_base) return {{"failure", std::string(parsed_base.error().name)}};
    base = std::move(*parsed_base);
  }
  auto parsed = url::parse(c.input, base ? &*base : nullptr);
  if (!parsed) return {{"failure", std::string(parsed.error().name)}};
  std::optional<std::string_view> value;
  if (c.value) value = *c.value;
  if (c.kind == CaseKind::set_query) {
    parsed->set_query(value);
  } else {
    parsed->set_fragment(value);
  }
  return url_to_json(*parsed);
}

}  // namespace quillmere::url_tools
