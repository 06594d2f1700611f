// Punycode (RFC 3492) as the reference implementation's punycode package
// does it, limits included: values stay within 2^31 - 1, and a decoded
// code point above U+10FFFF is a failure.
#pragma once

#include <optional>
#include <string>

namespace platform::url {

// Decodes the part of an "xn--" label after the prefix; nothing when it is
// not valid Punycode.
std::optional<std::u32string> punycode_decode(const std::u32string& input);

// Encodes a label (without the "xn--" prefix); nothing on overflow.
std::optional<std::string> punycode_encode(const std::u32string& input);

}  // namespace platform::url
