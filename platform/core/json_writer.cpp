/*
 * Serializes a Json value recursively. It writes nulls, booleans, integers, strings, arrays and
 * objects itself, and leaves floating-point and binary values to nlohmann's dump with invalid
 * UTF-8 replaced. write_string appends bytes that need no escape in one go, copies valid
 * multi-byte UTF-8 sequences unchanged, and escapes or replaces everything else. Objects are
 * written in their stored member order.
 */
#include "platform/core/json_writer.hpp"

#include <charconv>

#include "platform/core/json_text.hpp"
#include "platform/url/utf8.hpp"

namespace platform {

namespace {

void write_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserves room for the text and its two quotes; escapes may still make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && json_text::kPlain.plain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = utf8::sequence_length(p, end);
      // Each byte that starts no valid sequence becomes one U+FFFD, and the next byte is tried on
      // its own.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int v) {
  // 24 bytes hold the longest 64-bit integer: 20 digits, or 19 digits and a sign.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, result.ptr);
}

}  // namespace

void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // items() visits members in the object's stored order, which keeps the order in which they
      // were inserted.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_json(out, item);
      }
      out += '}';
      return;
    }
    default:
      // Floating-point numbers (shortest form, as nlohmann writes them) and
      // the rarely used binary values.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace platform
