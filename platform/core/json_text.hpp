// The bytes a JSON string can hold as they are, shared by the JSON reader
// and writer (UTF-8 decoding itself is platform/url/utf8.hpp).
#pragma once

namespace platform::json_text {

// Bytes a JSON string can take as they are: not '"', '\\', a control
// character or a byte of a multi-byte sequence.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
inline constexpr PlainTable kPlain{};

}  // namespace platform::json_text
