// Identifier rules of permission references and the key each command of a
// manifest is invoked under.
#include "platform/core/acl/permissions.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/url/ascii.hpp"

namespace platform::acl {
namespace {

// Plugin packages carry this prefix in their own names; a reference must
// name the plugin, never the package.
constexpr std::string_view kPluginPackagePrefix = "platform-plugin-";

// Manifests of the shell's built-in areas are filed as "core:<area>".
constexpr std::string_view kCorePrefix = "core:";

constexpr std::size_t kMaxIdentifierLength = 116;

std::string with_prefix(std::string_view prefix, std::string_view command) {
  std::string out;
  out.reserve(prefix.size() + command.size());
  out.append(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

}  // namespace

std::string allow_identifier(std::string_view command) {
  return with_prefix("allow-", command);
}

std::string deny_identifier(std::string_view command) {
  return with_prefix("deny-", command);
}

bool is_valid_identifier(std::string_view reference) {
  if (reference.empty() || reference.size() > kMaxIdentifierLength) return false;
  if (!ascii::is_alnum(reference.front())) return false;
  if (reference.starts_with(kPluginPackagePrefix)) return false;
  std::size_t colons = 0;
  char previous = '\0';
  for (char c : reference) {
    if (c == ':') {
      // A prefix needs a name behind it, so colons never stand together.
      if (previous == '-' || previous == ':') return false;
      ++colons;
    } else if (c == '-') {
      if (previous == ':') return false;
    } else if (!ascii::is_alnum(c)) {
      return false;
    }
    previous = c;
  }
  if (previous == '-' || previous == ':') return false;
  return colons <= 1 || reference.starts_with(kCorePrefix);
}

std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifest) return std::string(command);
  std::string_view area = manifest;
  if (area.starts_with(kCorePrefix)) area.remove_prefix(kCorePrefix.size());
  std::string key;
  key.reserve(7 + area.size() + 1 + command.size());
  key.append("plugin:").append(area).push_back('|');
  key.append(command);
  return key;
}

}  // namespace platform::acl
