// application/x-www-form-urlencoded parsing and serialization.
#include "platform/url/percent_encoding.hpp"
#include "platform/url/url.hpp"
#include "platform/url/utf8.hpp"

namespace platform::url {

namespace {

// Plus becomes space before percent decoding, so "%2B" still yields a literal '+'. Decoded bytes
// that are not UTF-8 are repaired.
std::string decode_form_part(std::string_view part) {
  std::string plus_as_space(part);
  for (char& c : plus_as_space)
    if (c == '+') c = ' ';
  return repair_utf8(percent_decode(plus_as_space));
}

}  // namespace

// Empty pieces are skipped, so "a=1&&b" gives two pairs. A piece without '=' gets an empty value,
// and only the first '=' splits: "k=a=b" gives ("k", "a=b").
QueryPairs parse_form_urlencoded(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_form_part(name), decode_form_part(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(const QueryPairs& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    std::string valid = repair_utf8(text);
    for (char c : valid) {
      if (c == ' ') {
        out += '+';
      } else {
        percent_encode_append(out, std::string_view(&c, 1), EncodeSet::form_urlencoded);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Every pair gets '=' even with an empty value, so ("a", "") serialises as "a=". '&' goes only
    // between pairs.
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace platform::url
