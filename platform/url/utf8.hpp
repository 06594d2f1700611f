// UTF-8 helpers for the URL parser: repair of ill-formed byte strings.
#pragma once

#include <string>
#include <string_view>

namespace platform::url {

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD, as a
// UTF-8 decoder with replacement does (the WHATWG Encoding Standard).
std::string repair_utf8(std::string_view text);

}  // namespace platform::url
