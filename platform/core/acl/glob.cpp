// Label globs. The pattern is checked once by compile() and then interpreted
// straight from its source on every match; labels are short and the patterns
// few, so a separate compiled form would buy nothing.
#include "platform/core/acl/glob.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/url/utf8.hpp"

namespace platform::acl {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

struct Char {
  char32_t code;
  std::size_t length;  // bytes
};

// Stray bytes of malformed UTF-8 get codes past U+10FFFF so that they never
// equal a real character in a class.
constexpr char32_t kStrayByteBase = 0x110000;

// The character at `i`: a whole UTF-8 sequence when it is well formed, else
// the single byte, so malformed text still moves forward one byte at a time.
Char next_char(std::string_view s, std::size_t i) {
  auto* data = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t length = utf8::sequence_length(data + i, data + s.size());
  if (length == 0) return {kStrayByteBase + data[i], 1};
  return {utf8::decode(data + i, length), length};
}

// Reads the class that opens at pattern[open] == '[' and reports in `hit`
// whether `c` falls in it (after negation). Returns the index just past the
// closing ']', or kNone when the class is malformed. A ']' right after "[" or
// "[!" is a member; a '-' first or last is a member.
std::size_t read_class(std::string_view pattern, std::size_t open, char32_t c, bool& hit,
                       std::string* why = nullptr) {
  std::size_t i = open + 1;
  bool negated = false;
  if (i < pattern.size() && pattern[i] == '!') {
    negated = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (true) {
    if (i >= pattern.size()) {
      if (why) *why = "unclosed '['";
      return kNone;
    }
    if (pattern[i] == ']' && !first) break;
    first = false;
    Char low = next_char(pattern, i);
    i += low.length;
    char32_t high = low.code;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      Char top = next_char(pattern, i + 1);
      high = top.code;
      i += 1 + top.length;
      if (high < low.code) {
        if (why) *why = "reversed range in '[...]'";
        return kNone;
      }
    }
    if (low.code <= c && c <= high) found = true;
  }
  hit = found != negated;
  return i + 1;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view source) {
  for (std::size_t i = 0; i < source.size();) {
    if (source[i] != '[') {
      i += next_char(source, i).length;
      continue;
    }
    bool hit = false;
    std::string why;
    std::size_t end = read_class(source, i, 0, hit, &why);
    if (end == kNone) {
      return fail("invalid label pattern \"" + std::string(source) + "\": " + why);
    }
    i = end;
  }
  GlobPattern pattern;
  pattern.source_ = std::string(source);
  return pattern;
}

// Greedy matching with a single backtrack point: every token other than '*'
// consumes exactly one character, so retrying from the last '*' with one more
// character swallowed is enough, and the work stays within
// pattern length x label length.
bool GlobPattern::matches(std::string_view label) const {
  std::string_view p = source_;
  std::size_t pi = 0;
  std::size_t li = 0;
  std::size_t star_p = kNone;
  std::size_t star_l = 0;
  while (li < label.size()) {
    if (pi < p.size()) {
      if (p[pi] == '*') {
        star_p = ++pi;
        star_l = li;
        continue;
      }
      Char lc = next_char(label, li);
      if (p[pi] == '?') {
        ++pi;
        li += lc.length;
        continue;
      }
      if (p[pi] == '[') {
        bool hit = false;
        std::size_t end = read_class(p, pi, lc.code, hit);
        if (hit) {
          pi = end;
          li += lc.length;
          continue;
        }
      } else {
        Char pc = next_char(p, pi);
        if (pc.length == lc.length && p.substr(pi, pc.length) == label.substr(li, lc.length)) {
          pi += pc.length;
          li += lc.length;
          continue;
        }
      }
    }
    if (star_p == kNone) return false;
    star_l += next_char(label, star_l).length;
    li = star_l;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace platform::acl
