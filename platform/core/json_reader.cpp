/*
 * Parses JSON without recursion. read() keeps a stack of the open arrays and objects plus a
 * pointer to the slot the next value goes into, so nesting uses heap memory rather than the call
 * stack and is bounded by max_depth. member() and element() append an empty slot to the innermost
 * container and return it, and the scalar readers fill that slot in place. Strings are copied in
 * runs of plain bytes, with escapes decoded and bad UTF-8 or lone surrogates turned into U+FFFD.
 * Duplicate keys are settled as each object closes, and every error records the byte offset of p_
 * where reading stopped.
 */
#include "platform/core/json_reader.hpp"

#include "platform/core/json_text.hpp"
#include "platform/url/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Expects a code point up to 0x10FFFF. For example, 0xE9 becomes the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Duplicate keys: the last value wins, at the place of the first key (as a
// page's JSON.parse reads them). Keys are appended unchecked while reading,
// so that a large object costs n log n here rather than n squared there.
void remove_duplicate_keys(Json::object_t& object) {
  std::size_t n = object.size();
  if (n < 2) return;
  bool duplicate = false;
  // Small objects are compared pairwise, at most 28 comparisons for 8 keys. Larger ones sort views
  // of the keys, which stay valid because the object is not touched until the check ends.
  if (n <= 8) {
    for (std::size_t i = 0; i < n && !duplicate; ++i)
      for (std::size_t j = i + 1; j < n && !duplicate; ++j)
        duplicate = object.begin()[i].first == object.begin()[j].first;
  } else {
    std::vector<std::string_view> keys;
    keys.reserve(n);
    for (const auto& entry : object) keys.emplace_back(entry.first);
    std::sort(keys.begin(), keys.end());
    duplicate = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  if (!duplicate) return;
  Json::object_t unique;
  std::unordered_map<std::string, std::size_t> index;
  // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. index maps each key to its position in unique, so a
  // later duplicate overwrites the value in place.
  for (auto& [key, value] : object) {
    auto found = index.find(key);
    if (found != index.end()) {
      (unique.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(value);
    } else {
      index.emplace(key, unique.size());
      unique.emplace_back(key, std::move(value));
    }
  }
  object = std::move(unique);
}

class Reader {
 public:
  // Holds raw pointers into text, so the text must outlive the Reader.
  Reader(std::string_view text, std::size_t max_depth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  std::expected<Json, JsonReadError> read() {
    Json root;
    std::vector<Json*> open;  // the arrays and objects being filled, outermost first
    Json* target = &root;
    skip_space();
    for (;;) {
      // A value goes into *target.
      if (p_ == end_) return error("unexpected end of text");
      bool opened = false;
      switch (*p_) {
        case '{':
        case '[': {
          // Depth is the number of containers already open. A max_depth of 0 refuses any array or
          // object, and a max_depth of 2 accepts [[1]] but not [[[1]]].
          if (open.size() >= max_depth_) return too_deep();
          bool object = *p_ == '{';
          *target = object ? Json::object() : Json::array();
          // Pointers in open and target stay valid because a container only gets a new slot after
          // every container opened inside it has closed and left the stack.
          open.push_back(target);
          ++p_;
          skip_space();
          char close = object ? '}' : ']';
          // An empty container closes at once and never reaches the duplicate-key pass, where it
          // would have nothing to remove.
          if (p_ < end_ && *p_ == close) {
            ++p_;
            open.pop_back();
            break;
          }
          auto slot = object ? member(*target) : element(*target);
          if (!slot) return std::unexpected(slot.error());
          target = *slot;
          opened = true;
          break;
        }
        case '"': {
          *target = Json::string_t();
          if (auto r = string(target->get_ref<Json::string_t&>()); !r)
            return std::unexpected(r.error());
          break;
        }
        case 't':
          if (!literal("true")) return error("unexpected character");
          *target = true;
          break;
        case 'f':
          if (!literal("false")) return error("unexpected character");
          *target = false;
          break;
        case 'n':
          if (!literal("null")) return error("unexpected character");
          *target = nullptr;
          break;
        default:
          if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
            if (auto r = number(*target); !r) return std::unexpected(r.error());
            break;
          }
          return error("unexpected character");
      }
      // After opening a container, the loop goes straight back to read its first value.
      if (opened) continue;
      // After a value: the next member or element, or the end of containers.
      for (;;) {
        skip_space();
        // Once the outermost value has closed, only white space may remain.
        if (open.empty()) {
          if (p_ != end_) return error("text after the value");
          return root;
        }
        Json& container = *open.back();
        if (p_ == end_) return error("unexpected end of text");
        bool object = container.is_object();
        if (*p_ == ',') {
          ++p_;
          skip_space();
          auto slot = object ? member(container) : element(container);
          if (!slot) return std::unexpected(slot.error());
          target = *slot;
          break;
        }
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          // Duplicates are settled when the object closes, after all its members have been
          // appended unchecked.
          if (object) remove_duplicate_keys(container.get_ref<Json::object_t&>());
          open.pop_back();
          continue;
        }
        return error(object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

 private:
  std::unexpected<JsonReadError> error(std::string what) const {
    return std::unexpected(JsonReadError{JsonReadError::Kind::syntax, std::move(what),
                                         static_cast<std::size_t>(p_ - begin_)});
  }
  std::unexpected<JsonReadError> too_deep() const {
    return std::unexpected(JsonReadError{JsonReadError::Kind::too_deep, "nested too deeply",
                                         static_cast<std::size_t>(p_ - begin_)});
  }

  // Only the four white-space bytes of JSON are skipped.
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  std::expected<Json*, JsonReadError> element(Json& array) {
    auto& items = array.get_ref<Json::array_t&>();
    items.emplace_back();
    return &items.back();
  }

  // The key is decoded into the reused key_ buffer, and a copy of it goes into the object. A
  // duplicate key is appended like any other.
  std::expected<Json*, JsonReadError> member(Json& object) {
    if (p_ == end_ || *p_ != '"') return error("expected a member name");
    key_.clear();
    if (auto r = string(key_); !r) return std::unexpected(r.error());
    skip_space();
    if (p_ == end_ || *p_ != ':') return error("expected ':'");
    ++p_;
    skip_space();
    auto& members = object.get_ref<Json::object_t&>();
    members.emplace_back(key_, Json());
    return &members.back().second;
  }

  // A string literal at p_ (on its opening quote), appended to `out`.
  std::expected<void, JsonReadError> string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && json_text::kPlain.plain[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return error("unterminated string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c < 0x20) return error("control character in a string");
      if (c >= 0x80) {
        auto* u = reinterpret_cast<const unsigned char*>(p_);
        std::size_t n = utf8::sequence_length(u, reinterpret_cast<const unsigned char*>(end_));
        // A nonzero length means a valid multi-byte sequence, which is copied as it is.
        if (n != 0) {
          out.append(p_, n);
          p_ += n;
        } else if (u[0] == 0xED && end_ - p_ >= 3 && u[1] >= 0xA0 && u[1] <= 0xBF && u[2] >= 0x80 &&
                   u[2] <= 0xBF) {
          // A lone surrogate written as if it were a character.
          out += kReplacement;
          p_ += 3;
        } else {
          out += kReplacement;
          ++p_;
        }
        continue;
      }
      // Only a backslash is left here: the byte is not plain, not a quote, not a control byte and
      // below 0x80.
      if (auto r = escape(out); !r) return r;
    }
  }

  // Reads four hex digits in either case, so "00e9" gives 0xE9. Fewer than four bytes left, or any
  // non-hex digit, gives nothing.
  std::optional<std::uint32_t> hex4(const char* at) const {
    if (end_ - at < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(at[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // An escape at p_ (on its backslash).
  std::expected<void, JsonReadError> escape(std::string& out) {
    if (end_ - p_ < 2) return error("unterminated string");
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
        out += '"';
        return {};
      case '\\':
        out += '\\';
        return {};
      case '/':
        out += '/';
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'u':
        break;
      default:
        // Steps back so the error offset points at the backslash.
        p_ -= 2;
        return error("invalid escape");
    }
    auto unit = hex4(p_);
    if (!unit) {
      p_ -= 2;
      return error("invalid \\u escape");
    }
    p_ += 4;
    std::uint32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        auto low = hex4(p_ + 2);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          p_ += 6;
          append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00));
          return {};
        }
      }
      // Only the high unit is replaced, and p_ stays after it, so any escape that follows is read
      // on its own.
      out += kReplacement;
      return {};
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out += kReplacement;
      return {};
    }
    append_utf8(out, cp);
    return {};
  }

  // Scans the JSON number grammar first and then converts only the scanned text, so the end of the
  // number is fixed before from_chars runs.
  std::expected<void, JsonReadError> number(Json& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return static_cast<std::size_t>(p_ - from);
    };
    const char* int_start = p_;
    std::size_t int_digits = digits();
    if (int_digits == 0) return error("invalid number");
    // "01" is refused, with the offset at the second digit.
    if (int_digits > 1 && *int_start == '0') {
      p_ = int_start + 1;
      return error("invalid number");
    }
    const char* frac_start = nullptr;
    std::size_t frac_digits = 0;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      frac_start = p_;
      frac_digits = digits();
      if (frac_digits == 0) return error("invalid number");
    }
    bool has_exponent = false;
    long long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      has_exponent = true;
      ++p_;
      bool minus = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
      const char* exp_start = p_;
      if (digits() == 0) return error("invalid number");
      // The exponent is capped at one million so it cannot overflow. A larger exponent would not
      // change the outcome.
      for (const char* d = exp_start; d < p_; ++d)
        exponent = std::min(exponent * 10 + (*d - '0'), 1000000LL);
      if (minus) exponent = -exponent;
    }
    // Plain integers become int64 when they fit, or else uint64. If from_chars overflows, as for
    // 18446744073709551616, the number falls through to the double path.
    if (frac_start == nullptr && !has_exponent) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          out = v;
          return {};
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(v);
          } else {
            out = v;
          }
          return {};
        }
      }
    }
    double v = 0;
    auto result = std::from_chars(start, p_, v);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large, or so small it is zero: the place of the first significant
      // digit tells which.
      long long lead = 0;
      // lead is the count of integer digits from the first nonzero one, or minus the count of
      // leading zeros after the point. 1e400 gives 1 + 400 > 0 and is refused, while 0.001e-400
      // gives -2 - 400 and becomes zero.
      const char* first = int_start;
      while (first < int_start + int_digits && *first == '0') ++first;
      if (first < int_start + int_digits) {
        lead = static_cast<long long>(int_start + int_digits - first);
      } else if (frac_start != nullptr) {
        const char* f = frac_start;
        while (f < frac_start + frac_digits && *f == '0') ++f;
        lead = -static_cast<long long>(f - frac_start);
      }
      if (lead + exponent > 0) {
        p_ = start;
        return error("number out of range");
      }
      v = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != p_) {
      p_ = start;
      return error("invalid number");
    }
    out = v;
    return {};
  }

  // begin_ is kept only to turn p_ into the byte offset of an error.
  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  std::string key_;
};

}  // namespace

std::expected<Json, JsonReadError> read_json(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth).read();
}

}  // namespace platform
