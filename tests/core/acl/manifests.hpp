// A small hand-made manifest table shaped like the program's: its own
// manifest without a default set, core areas reached through nested default
// sets, and a plugin whose permissions share one command.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/core/acl/permissions.hpp"

namespace platform::acl::testing {

inline Permission permission(std::string identifier, std::vector<std::string> allow,
                             std::vector<std::string> deny = {}) {
  Permission p;
  p.identifier = std::move(identifier);
  p.commands_allow = std::move(allow);
  p.commands_deny = std::move(deny);
  return p;
}

inline PermissionSet set(std::string identifier, std::vector<std::string> members) {
  return PermissionSet{std::move(identifier), "", std::move(members)};
}

inline void add(PermissionManifest& manifest, Permission p) {
  std::string id = p.identifier;
  manifest.permissions.emplace(std::move(id), std::move(p));
}

// allow-/deny- pairs for each command.
inline PermissionManifest command_manifest(const std::vector<std::string>& commands) {
  PermissionManifest m;
  for (const std::string& command : commands) {
    add(m, permission(allow_identifier(command), {command}));
    add(m, permission(deny_identifier(command), {}, {command}));
  }
  return m;
}

inline ManifestTable sample_manifests() {
  ManifestTable table;
  table.emplace(std::string(kAppManifest), command_manifest({"notify", "open_external"}));

  PermissionManifest core;
  core.default_set = set("default", {"core:path:default", "core:window:default"});
  table.emplace("core", std::move(core));

  PermissionManifest path = command_manifest({"basename", "join"});
  path.default_set = set("default", {"allow-join", "allow-basename"});
  table.emplace("core:path", std::move(path));

  PermissionManifest window = command_manifest({"title", "close"});
  window.default_set = set("default", {"allow-title"});
  table.emplace("core:window", std::move(window));

  PermissionManifest dialog;
  add(dialog, permission("allow-ask", {"message"}));
  add(dialog, permission("allow-confirm", {"message"}));
  add(dialog, permission("allow-message", {"message"}));
  add(dialog, permission("deny-ask", {}, {"message"}));
  dialog.default_set = set("default", {"allow-message"});
  dialog.sets.emplace("questions", set("questions", {"allow-ask", "dialog:allow-confirm"}));
  table.emplace("dialog", std::move(dialog));

  // A permission whose own identifier holds a colon: "scope:home" inside a
  // set means this manifest's permission, as no manifest "scope" exists.
  PermissionManifest fs;
  add(fs, permission("scope:home", {"read_file"}));
  fs.default_set = set("default", {"scope:home"});
  table.emplace("fs", std::move(fs));
  return table;
}

}  // namespace platform::acl::testing
