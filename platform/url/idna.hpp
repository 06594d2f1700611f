// Domain to ASCII as the URL Standard asks for it: an ASCII domain is only
// lower-cased; any other goes through UTS #46 processing with CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and CheckJoiners on,
// non-transitional. The result must be non-empty and free of forbidden
// domain code points.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace platform::url {

// The ASCII form of a domain given as UTF-8, or the fault:
// "domain-to-ASCII" (processing failed or gave nothing) or
// "domain-invalid-code-point".
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

// The URL Standard's forbidden host code points (for an ASCII byte).
constexpr bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Forbidden domain code points: the forbidden host code points, the C0
// controls, "%" and U+007F.
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

}  // namespace platform::url
