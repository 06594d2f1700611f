/*
 * Builds the update feed address by literal text substitution and reads the machine name from
 * uname.
 */
#include "platform/plugins/update/feed.hpp"

#include <sys/utsname.h>

#include <array>
#include <utility>

namespace platform::plugins::update {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching again after the inserted text keeps a value that contains its own placeholder from
  // being expanded again in this pass.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string escape_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    // Example: "1.0.0+build" becomes "1.0.0%2Bbuild", and a tab (0x09) becomes "%09"; other bytes,
    // including non-ASCII ones, pass unchanged.
    if (c < 0x20 || c == 0x7F || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, const FeedValues& values) {
  const std::array<std::pair<std::string_view, std::string>, 4> table{{
      {"current_version", escape_version(values.current_version)},
      {"target", values.target},
      {"arch", values.arch},
      {"bundle_type", values.bundle_type},
  }};
  std::string text(endpoint);
  for (const auto& [name, value] : table)
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : table) replace_all(text, "{{" + std::string(name) + "}}", value);
  return text;
}

std::string machine_arch() {
  utsname names{};
  // A failed uname yields an empty name.
  if (uname(&names) != 0) return {};
  return names.machine;
}

}  // namespace platform::plugins::update
