/*
 * Parses, prints and orders semantic versions. parse strips the text from the right: build
 * metadata after the first '+', then a pre-release after the first '-' of what remains, then
 * exactly three numeric core fields. Identifiers are checked with valid_identifier and core
 * numbers with number. compare orders the core fields numerically, then the pre-release and build
 * strings with compare_identifiers, which splits them on dots and compares field by field.
 */
#include "platform/core/semver.hpp"

#include <charconv>
#include <vector>

#include "platform/url/ascii.hpp"
namespace platform {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii::is_digit(c)) return false;
  return true;
}

bool valid_identifier(std::string_view s, bool numeric_leading_zero_forbidden) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii::is_alnum(c) && c != '-') return false;
  }
  // Leading zeros are refused only for all-digit identifiers when asked: "01" fails, while "0" and
  // "0a" pass; build metadata passes false, so "01" is allowed there.
  if (numeric_leading_zero_forbidden && is_digits(s) && s.size() > 1 && s[0] == '0') return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Letting i reach size() emits the last part, so stray dots yield empty parts: "a..b" gives "a",
  // "", "b", which valid_identifier refuses.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Values past the uint64 range make from_chars report out of range, so 18446744073709551616 is
  // refused.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Compares dot-separated identifiers: numeric ones numerically and below
// alphanumeric ones, alphanumeric ones in ASCII order, a shorter list first
// when it is a prefix of the other.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto pa = split(a, '.');
  auto pb = split(b, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
    if (na && nb) {
      // Numeric fields are compared by length first and then text, so no value is converted: "10"
      // against "9" is greater because 2 > 1 digits.
      auto x = pa[i].size() <=> pb[i].size();
      if (x != 0) return x;
      auto y = pa[i].compare(pb[i]) <=> 0;
      if (y != 0) return y;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      auto y = pa[i].compare(pb[i]) <=> 0;
      if (y != 0) return y;
    }
  }
  // All shared fields equal: the shorter list ranks first, so "alpha" < "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Splitting at the first '+' first keeps a '-' inside build metadata, as in "1.0.0+build-5",
  // from being read as a pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!valid_identifier(part, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first '-' starts the pre-release, so "1.0.0-rc-1" has pre "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    for (auto part : split(pre, '.'))
      if (!valid_identifier(part, true)) return std::nullopt;
    v.pre = std::string(pre);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_identifiers(a.build, b.build);
}

}  // namespace platform
