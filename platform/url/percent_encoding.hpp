// Percent-encode sets of the URL Standard and percent-encoding/decoding of
// UTF-8 byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url {

enum class EncodeSet : std::uint8_t {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

// Whether the byte must be percent-encoded in the set. Every byte above
// 0x7E (the bytes of non-ASCII code points) is in every set.
bool in_encode_set(unsigned char byte, EncodeSet set);

// Append the bytes of `input` to `out`, percent-encoding those in the set
// as "%XX" with upper-case hexadecimal digits.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);
std::string percent_encode(std::string_view input, EncodeSet set);

// Decode "%XX" escapes (hexadecimal in any case); a '%' not followed by two
// hexadecimal digits is kept as it is.
std::string percent_decode(std::string_view input);

}  // namespace platform::url
