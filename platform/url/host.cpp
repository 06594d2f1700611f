/*
 * Turns the host part of a URL into a ParsedHost holding a kind and its serialized text.
 * parse_host picks the route. Bracketed text goes to the IPv6 parser. Hosts of non-special schemes
 * are checked for forbidden code points and then percent-encoded. Every other host is
 * percent-decoded, repaired as UTF-8 and passed through domain_to_ascii, and a result whose last
 * label looks numeric is reparsed as IPv4. Each parser stops at the first problem and returns a
 * ParseError naming it.
 */
#include "platform/url/host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/url/ascii.hpp"
#include "platform/url/idna.hpp"
#include "platform/url/percent_encoding.hpp"
#include "platform/url/utf8.hpp"

namespace platform::url {
namespace {

std::unexpected<ParseError> fail(std::string_view name) {
  return std::unexpected(ParseError{name});
}

// An IPv4 number: decimal, octal with a leading 0, or hexadecimal with 0x.
// Values above 2^32 saturate; the caller rejects them as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves s empty, so the loop yields 0. A lone "0" stays decimal because the octal
  // branch needs two characters, while "010" reads as octal 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && ascii::is_hex_digit(c)) {
      digit = ascii::hex_value(c);
    } else if (c >= '0' && c < '0' + (radix == 8 ? 8 : 10)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping keeps the multiply from overflowing 64 bits on long digit strings. The clamped
    // value exceeds every limit parse_ipv4 accepts, so such input is still rejected.
    if (value > 0xFFFFFFFFFull) value = 0xFFFFFFFFFull;
  }
  return value;
}

// Yields one view per dot-separated piece, empty ones included: "a..b" gives "a", "", "b", and ""
// gives a single empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  // The last label, or the one before an empty last label.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole domain is taken as the
  // last label.
  std::string_view last = domain.substr(domain.rfind('.') + 1);
  bool all_digits = !last.empty() && std::all_of(last.begin(), last.end(),
                                                 [](char c) { return ascii::is_digit(c); });
  return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<ParsedHost, ParseError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Only one trailing empty part is dropped, so "1.2.3.4." parses but "1.2.3.4.." keeps an empty
  // part that fails as non-numeric.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4-too-many-parts");
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return fail("IPv4-non-numeric-part");
    numbers[i] = *n;
  }
  std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail("IPv4-out-of-range-part");
  // The last number fills all the bytes the earlier parts leave. With three parts the limit is
  // 2^16, and "1.2.3" becomes 1<<24 + 2<<16 + 3, serialized as 1.2.0.3.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return fail("IPv4-out-of-range-part");
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return ParsedHost{HostKind::ipv4, std::move(out)};
}

std::expected<ParsedHost, ParseError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, so every lookahead below needs no bounds check.
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("IPv6-invalid-compression");
    p += 2;
    // compress records the piece index where the "::" gap begins.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail("IPv6-too-many-pieces");
    if (at(p) == ':') {
      if (compress != -1) return fail("IPv6-multiple-compression");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && ascii::is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(ascii::hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("IPv4-in-IPv6-invalid-code-point");
      // Rewinds over the hex digits just read so they are parsed again as the first decimal number
      // of an embedded IPv4 address, which fills two pieces.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (!ascii::is_digit(static_cast<char>(at(p))))
          return fail("IPv4-in-IPv6-invalid-code-point");
        while (ascii::is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail("IPv4-in-IPv6-invalid-code-point");
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail("IPv4-in-IPv6-out-of-range-part");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("IPv4-in-IPv6-too-few-parts");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail("IPv6-invalid-code-point");
    } else if (at(p) != -1) {
      return fail("IPv6-invalid-code-point");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      // Moves the pieces read after "::" to the end, right to left. For "1::2", the 2 moves from
      // index 1 to index 7, leaving zeros between.
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6-too-few-pieces");
  }

  // Serialize: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a single zero piece is never
    // compressed and ties keep the earliest run.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A run at the start needs both colons. Otherwise the previous piece already wrote one, so
      // 1:0:0:2 serializes as "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit always prints, so a zero piece outside
      // the compressed run is written as "0".
      if (digit || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return ParsedHost{HostKind::ipv6, std::move(out)};
}

std::expected<ParsedHost, ParseError> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return fail("host-invalid-code-point");
  // Only forbidden host code points are rejected. The remaining text is kept, percent-encoded with
  // the C0 control set.
  return ParsedHost{HostKind::opaque, percent_encode(input, EncodeSet::c0_control)};
}

}  // namespace

std::expected<ParsedHost, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" also fails here because its last character is the "[" itself. The slice below
    // drops both brackets.
    if (input.back() != ']' || input.size() < 2) return fail("IPv6-unclosed");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // Escapes are decoded before IDNA processing, so "%41" becomes "A" and is then lower-cased like
  // a literal one.
  std::string domain = repair_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  // A numeric last label commits the host to IPv4. If parse_ipv4 fails, the whole host fails
  // rather than being kept as a domain, so "a.1" is rejected.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ParsedHost{HostKind::domain, std::move(*ascii)};
}

}  // namespace platform::url
