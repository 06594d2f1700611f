#include "platform/url/punycode.hpp"

#include <cstdint>

namespace platform::url {
namespace {

constexpr std::int64_t kMaxInt = 2147483647;
constexpr std::int64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::int64_t kInitialBias = 72, kInitialN = 128;

std::int64_t adapt(std::int64_t delta, std::int64_t points, bool first) {
  delta = first ? delta / kDamp : delta >> 1;
  delta += delta / points;
  std::int64_t k = 0;
  for (; delta > ((kBase - kTMin) * kTMax) >> 1; k += kBase) delta /= kBase - kTMin;
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::int64_t threshold(std::int64_t k, std::int64_t bias) {
  return k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
}

std::int64_t digit_of(char32_t c) {
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

char basic_of(std::int64_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

}  // namespace

std::optional<std::u32string> punycode_decode(const std::u32string& input) {
  std::u32string out;
  std::size_t basic = input.rfind(U'-');
  if (basic == std::u32string::npos) basic = 0;
  for (std::size_t j = 0; j < basic; ++j) {
    if (input[j] >= 0x80) return std::nullopt;
    out += input[j];
  }
  std::int64_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t index = basic > 0 ? basic + 1 : 0; index < input.size();) {
    std::int64_t old_i = i;
    for (std::int64_t w = 1, k = kBase;; k += kBase) {
      if (index >= input.size()) return std::nullopt;
      std::int64_t digit = digit_of(input[index++]);
      if (digit >= kBase) return std::nullopt;
      if (digit > (kMaxInt - i) / w) return std::nullopt;
      i += digit * w;
      std::int64_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto count = static_cast<std::int64_t>(out.size()) + 1;
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n > 0x10FFFF) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::optional<std::string> punycode_encode(const std::u32string& input) {
  std::string out(input.size(), '\0');
  std::size_t basic = 0;
  for (char32_t c : input)
    if (c < 0x80) out[basic++] = static_cast<char>(c);
  out.resize(basic);
  const auto basic_length = static_cast<std::int64_t>(basic);
  std::int64_t handled = basic_length;
  if (basic_length > 0) out += '-';
  std::int64_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto length = static_cast<std::int64_t>(input.size());
  while (handled < length) {
    std::int64_t m = kMaxInt;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta > kMaxInt) return std::nullopt;
      if (c != n) continue;
      std::int64_t q = delta;
      for (std::int64_t k = kBase;; k += kBase) {
        std::int64_t t = threshold(k, bias);
        if (q < t) break;
        out += basic_of(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += basic_of(q);
      bias = adapt(delta, handled + 1, handled == basic_length);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace platform::url
