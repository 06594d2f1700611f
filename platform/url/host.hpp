// The URL Standard's host parser: domains, IPv4 and IPv6 addresses, opaque
// hosts, and their serialization.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace platform::url {

struct ParsedHost {
  HostKind kind;
  std::string serialized;  // as it appears in a URL; IPv6 in brackets
};

// Parses the text between the authority's '@' and port; `is_opaque` is true
// for non-special schemes. The input is UTF-8 with percent escapes.
std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool is_opaque);

}  // namespace platform::url
