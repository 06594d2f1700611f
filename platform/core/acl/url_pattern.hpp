// Remote URL patterns of capabilities, such as "https://app.example.com/*"
// or "https://*.example.com:8443/*": scheme, host (exact, or "*." and a
// suffix for any sub-domain), port (absent means the scheme's default) and a
// path glob; query and fragment are not constrained.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/url/url.hpp"

namespace platform::acl {

class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view source);
  bool matches(const url::Url& page) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string scheme_;
  std::string host_;            // exact host, or the suffix after "*."
  bool any_subdomain_ = false;  // host was written "*.<suffix>"
  bool any_host_ = false;       // host was written "*"
  std::optional<std::uint16_t> port_;
  std::string path_glob_;
};

}  // namespace platform::acl
