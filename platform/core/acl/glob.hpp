// Glob patterns over window and web-view labels: '*' any run of characters,
// '?' one character, "[...]" a character class; matched against the whole
// label, case-sensitively.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::acl {

class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view source);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

}  // namespace platform::acl
