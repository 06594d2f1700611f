#include "platform/url/utf8.hpp"

namespace platform::url {
namespace {

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed prefix (at least 1) negated.
int next_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char n = b(i + k);
    if (n < lo || n > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The end of the run of ASCII bytes starting at `i`.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = ascii_run_end(text, 0); i < text.size(); i = ascii_run_end(text, i)) {
    int n = next_sequence(text, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Well-formed stretches are copied whole; each maximal ill-formed
    // prefix becomes one U+FFFD.
    std::size_t valid_end = ascii_run_end(text, i);
    int n = 0;
    while (valid_end < text.size() && (n = next_sequence(text, valid_end)) > 0)
      valid_end = ascii_run_end(text, valid_end + static_cast<std::size_t>(n));
    out.append(text.substr(i, valid_end - i));
    i = valid_end;
    if (i == text.size()) break;
    out += "\xEF\xBF\xBD";
    i += static_cast<std::size_t>(-n);
  }
  return out;
}

}  // namespace platform::url
