// The bridge's limits, their error texts and the reading of a request's
// leading id: plain definitions without the JSON library, so that the page
// side of a backend (which refuses an oversized request before copying it
// anywhere) uses the same ones as the native side.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::bridge {

// The largest request text (UTF-8 bytes) the bridge reads. The program's
// commands take a few short strings and numbers; the longest is an address
// for the browser, and browsers stop at 2 MiB.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// How deep arrays and objects may nest in a request, the request object
// itself counting as the first level.
inline constexpr std::size_t kMaxDepth = 128;

inline constexpr const char* kTooLargeText = "the request is larger than 4 MiB";
inline constexpr const char* kTooDeepText = "the request is nested more than 128 levels deep";
inline constexpr const char* kNotATextText = "the request is not a text";

// The id of a request that cannot be read as a whole, when its text starts
// the way the page script writes it: {"id": <integer of up to 15 digits>, ...
// Gives the integer's text (with its sign), or an empty view when there is
// none.
constexpr std::string_view leading_id_text(std::string_view text) {
  text = text.substr(0, 64);
  std::size_t i = 0;
  auto space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  };
  auto take = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  space();
  if (!take("{")) return {};
  space();
  if (!take("\"id\"")) return {};
  space();
  if (!take(":")) return {};
  space();
  std::size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i - digits > 15) return {};
  std::size_t end = i;
  space();
  if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return {};
  return text.substr(start, end - start);
}

}  // namespace platform::bridge
