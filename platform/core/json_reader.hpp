// A JSON reader for text that comes from outside the program (page
// commands): one pass over the text, no recursion, a limit on how deep
// arrays and objects may nest, and lone UTF-16 surrogates (an emoji cut in
// half, written as an escape or as its three UTF-8-like bytes) and other
// invalid UTF-8 repaired to U+FFFD instead of refusing the whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/json.hpp"

namespace platform {

struct JsonReadError {
  enum class Kind { syntax, too_deep };
  Kind kind = Kind::syntax;
  std::string what;        // "unexpected character", "number out of range", ...
  std::size_t offset = 0;  // byte offset in the text
};

// Reads one JSON value filling the whole text (white space around it
// allowed). Arrays and objects may nest at most `max_depth` levels.
// Numbers: integers that fit 64 bits stay integers, others become doubles;
// a number beyond the range of a double is refused. Duplicate object keys:
// the last one wins, at the place of the first.
std::expected<Json, JsonReadError> read_json(std::string_view text, std::size_t max_depth);

}  // namespace platform
