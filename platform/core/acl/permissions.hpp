// Permission manifests: the records that say which commands a permission
// allows or denies, the named sets that group permissions, and the table of
// all manifests by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json.hpp"

namespace platform::acl {

// Name under which the program's own manifest is filed; references without a
// colon name it.
inline constexpr std::string_view kAppManifest = "__app-acl__";

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // references, in stored order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
  std::map<std::string, PermissionSet> sets;      // further sets, by identifier
  std::optional<Json> global_scope_schema;
};

using ManifestTable = std::map<std::string, PermissionManifest>;

// "allow-" / "deny-" followed by the command's name with every underscore
// written as a hyphen.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Whether a permission or set reference has the form the shell accepts:
// 1 to 116 bytes of ASCII letters, digits, hyphens and colons, beginning with
// a letter or digit; no hyphen at the end or next to a colon; at most one
// colon unless it begins with "core:"; no colon at the end; not beginning
// with the plugin-package prefix.
bool is_valid_identifier(std::string_view reference);

// The key under which a command of a manifest is invoked: the bare name for
// the program's own manifest, "plugin:<area>|<command>" for "core:<area>",
// "plugin:<manifest>|<command>" for a plugin's.
std::string command_key(std::string_view manifest, std::string_view command);

}  // namespace platform::acl
