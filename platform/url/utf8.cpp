#include "platform/url/utf8.hpp"

namespace platform::url {
namespace {

int next_sequence(std::string_view s, std::size_t i) {
  auto* data = reinterpret_cast<const unsigned char*>(s.data());
  return utf8::next_sequence(data + i, data + s.size());
}

// The end of the run of ASCII bytes starting at `i`.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = ascii_run_end(text, 0); i < text.size(); i = ascii_run_end(text, i)) {
    int n = next_sequence(text, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Well-formed stretches are copied whole; each maximal ill-formed
    // prefix becomes one U+FFFD.
    std::size_t valid_end = ascii_run_end(text, i);
    int n = 0;
    while (valid_end < text.size() && (n = next_sequence(text, valid_end)) > 0)
      valid_end = ascii_run_end(text, valid_end + static_cast<std::size_t>(n));
    out.append(text.substr(i, valid_end - i));
    i = valid_end;
    if (i == text.size()) break;
    out += "\xEF\xBF\xBD";
    i += static_cast<std::size_t>(-n);
  }
  return out;
}

}  // namespace platform::url
