// The program's permission tables: the 18 permission manifests (its own
// and the catalogues of the shell core's areas and of the plugins) and the
// command authority with the built-in capability resolved into it.
#pragma once

#include <string_view>

#include "platform/core/acl/authority.hpp"
#include "platform/core/acl/permissions.hpp"

namespace quillmere::config {

// The app area's command that answers the platform's own version. Its
// permissions are allow-/deny-toolkit-version and its key
// "plugin:app|toolkit_version".
inline constexpr std::string_view kToolkitVersionCommand = "toolkit_version";

// All manifests by name, each permission made from its command by the
// allow-/deny- identifier rule, plus the dialog and opener exceptions.
platform::acl::ManifestTable manifest_table();

// The authority over `manifests`: the built-in capability (the shell core's
// default set for local pages in window "main") resolved into allow_table by
// the platform's own resolution rule; every other table empty;
// checks_own_commands on. Throws std::logic_error when the built-in
// capability does not resolve, which only broken tables can cause.
platform::acl::CommandAuthority command_authority(platform::acl::ManifestTable manifests);

}  // namespace quillmere::config
