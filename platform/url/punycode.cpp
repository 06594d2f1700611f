#include "platform/url/punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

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

// Which positions of the input hold a code point already encoded: a
// Fenwick tree of counts.
class HandledPositions {
 public:
  // Starts with the basic code points handled; built in linear time.
  explicit HandledPositions(const std::u32string& input) : tree_(input.size() + 1, 0) {
    for (std::size_t i = 1; i < tree_.size(); ++i) {
      tree_[i] += input[i - 1] < 0x80 ? 1 : 0;
      std::size_t parent = i + (i & (~i + 1));
      if (parent < tree_.size()) tree_[parent] += tree_[i];
    }
  }

  void add(std::size_t position) {
    for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) ++tree_[i];
  }

  // How many positions in [begin, end) are handled.
  std::int64_t count(std::size_t begin, std::size_t end) const {
    return before(end) - before(begin);
  }

 private:
  std::int64_t before(std::size_t end) const {
    std::int64_t sum = 0;
    for (std::size_t i = end; i > 0; i &= i - 1) sum += tree_[i];
    return sum;
  }

  std::vector<std::uint32_t> tree_;
};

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
  // Each round of RFC 3492's encoder walks the whole input to count the
  // code points below the one being encoded; here those counts come from a
  // Fenwick tree over the positions already handled, so a label of many
  // distinct code points costs O(n log n) rather than O(n^2). The overflow
  // checks see the same values at the same steps.
  const std::size_t length = input.size();
  std::string out(length, '\0');
  std::size_t basic = 0;
  std::optional<HandledPositions> handled_at;  // built once the first round passes its check
  std::vector<std::pair<char32_t, std::size_t>> pending;  // (code point, position)
  for (std::size_t j = 0; j < length; ++j) {
    if (input[j] < 0x80) {
      out[basic++] = static_cast<char>(input[j]);
    } else {
      pending.emplace_back(input[j], j);
    }
  }
  out.resize(basic);
  std::sort(pending.begin(), pending.end());
  const auto basic_length = static_cast<std::int64_t>(basic);
  std::int64_t handled = basic_length;
  if (basic_length > 0) out += '-';
  std::int64_t n = kInitialN, delta = 0, bias = kInitialBias;
  for (std::size_t next = 0; next < pending.size();) {
    const std::int64_t m = pending[next].first;
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    if (!handled_at) handled_at.emplace(input);
    std::size_t round_end = next;
    while (round_end < pending.size() && pending[round_end].first == pending[next].first)
      ++round_end;
    std::size_t from = 0;
    for (std::size_t k = next; k < round_end; ++k) {
      const std::size_t at = pending[k].second;
      delta += handled_at->count(from, at);
      if (delta > kMaxInt) return std::nullopt;
      std::int64_t q = delta;
      for (std::int64_t k2 = kBase;; k2 += kBase) {
        std::int64_t t = threshold(k2, bias);
        if (q < t) break;
        out += basic_of(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += basic_of(q);
      bias = adapt(delta, handled + 1, handled == basic_length);
      delta = 0;
      ++handled;
      from = at + 1;
    }
    delta += handled_at->count(from, length);
    if (delta > kMaxInt) return std::nullopt;
    for (std::size_t k = next; k < round_end; ++k) handled_at->add(pending[k].second);
    ++delta;
    ++n;
    next = round_end;
  }
  return out;
}

}  // namespace platform::url
