#include "platform/url/percent_encoding.hpp"

#include <algorithm>
#include <array>

#include "platform/url/ascii.hpp"

namespace platform::url {
namespace {

// One bit per set for each ASCII byte, built once at compile time.
constexpr std::uint8_t bit(EncodeSet s) {
  return static_cast<std::uint8_t>(1u << static_cast<int>(s));
}

constexpr std::array<std::uint8_t, 128> make_table() {
  std::array<std::uint8_t, 128> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  const std::uint8_t all = 0xFF;
  for (int c = 0; c < 0x20; ++c) t[c] |= all;
  t[0x7F] |= all;
  const std::uint8_t from_fragment = all & ~bit(EncodeSet::c0_control);
  const std::uint8_t from_query = from_fragment & ~bit(EncodeSet::fragment);
  const std::uint8_t from_path =
      from_query & ~bit(EncodeSet::query) & ~bit(EncodeSet::special_query);
  const std::uint8_t from_userinfo = from_path & ~bit(EncodeSet::path);
  const std::uint8_t from_component = from_userinfo & ~bit(EncodeSet::userinfo);
  const std::uint8_t form_only = bit(EncodeSet::form_urlencoded);

  // fragment: C0 controls, space, ", <, >, `
  add(" \"<>", from_fragment);
  add("`", bit(EncodeSet::fragment) | from_path);
  // query: C0 controls, space, ", #, <, >
  add("#", from_query);
  // special-query: the query set and '
  add("'", bit(EncodeSet::special_query) | form_only);
  // path: the query set and ?, ^, `, {, }
  add("?^{}", from_path);
  // userinfo: the path set and /, :, ;, =, @, [ to ^, |
  add("/:;=@[\\]|", from_userinfo);
  // component: the userinfo set and $ to &, +, ,
  add("$%&+,", from_component);
  // application/x-www-form-urlencoded: the component set and !, ' to ), ~
  add("!()~", form_only);
  return t;
}

constexpr auto kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte >= 0x80) return true;
  return (kTable[byte] & bit(set)) != 0;
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  for (char ch : input) {
    auto b = static_cast<unsigned char>(ch);
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // What lies before the next '%' is copied as it is.
    std::size_t percent = std::min(input.find('%', i), input.size());
    out.append(input.substr(i, percent - i));
    i = percent;
    if (i == input.size()) break;
    if (i + 2 < input.size() && ascii::is_hex_digit(input[i + 1]) &&
        ascii::is_hex_digit(input[i + 2])) {
      out +=
          static_cast<char>(ascii::hex_value(input[i + 1]) * 16 + ascii::hex_value(input[i + 2]));
      i += 2;
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace platform::url
