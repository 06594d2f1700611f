// UTF-8 decoding, the one place it is written (Unicode, table 3-7), and the
// repair of ill-formed byte strings. The URL parser is its lowest user; the
// JSON reader and writer and the permission globs use it from here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// The length of the well-formed sequence starting at `p` (before `end`),
// or the length of the maximal ill-formed prefix there (at least 1)
// negated.
constexpr int next_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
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
    if (p + k >= end || p[k] < lo || p[k] > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The length of the well-formed sequence starting at `p`, or 0 when none
// starts there.
constexpr std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  int n = next_sequence(p, end);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The length of the sequence a lead byte starts, for text already known to
// be well formed.
constexpr std::size_t lead_length(unsigned char b) {
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
constexpr char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  char32_t code = p[0] & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3F);
  return code;
}

}  // namespace platform::utf8

namespace platform::url {

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, as a
// UTF-8 decoder with replacement does (the WHATWG Encoding Standard).
std::string repair_utf8(std::string_view text);

}  // namespace platform::url
