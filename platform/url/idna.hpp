// Domain to ASCII as the URL Standard asks for it: UTS #46 processing with
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and
// CheckJoiners on, non-transitional.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// The ASCII form of a domain given as UTF-8, or nothing when UTS #46
// processing fails or the result is empty.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace platform::url
