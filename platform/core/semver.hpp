// Semantic versions (major.minor.patch, pre-release, build metadata) and
// their order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by '.', empty when none
  std::string build;  // build metadata joined by '.', empty when none

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Semantic Versioning 2.0.0 precedence, except that build metadata decides
// when all else is equal: a version with build metadata ranks above the same
// version without, and two build texts compare like pre-release identifiers.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) {
  return compare(a, b) < 0;
}
inline bool operator==(const SemVer& a, const SemVer& b) {
  return compare(a, b) == 0;
}

}  // namespace platform
