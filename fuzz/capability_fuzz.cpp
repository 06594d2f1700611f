// libFuzzer target for the capability JSON: any bytes give a capability or
// an "invalid capability" error, never a crash; a capability that parses is
// resolved against a small manifest table, merged, and decides a command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/acl/authority.hpp"

using namespace platform::acl;

namespace {

ManifestTable manifests() {
  ManifestTable table;
  PermissionManifest app;
  for (const char* command : {"notify", "app_info"}) {
    Permission allow;
    allow.identifier = allow_identifier(command);
    allow.commands_allow = {command};
    app.permissions.emplace(allow.identifier, allow);
    Permission deny;
    deny.identifier = deny_identifier(command);
    deny.commands_deny = {command};
    app.permissions.emplace(deny.identifier, deny);
  }
  PermissionSet both;
  both.identifier = "both";
  both.permissions = {"allow-notify", "allow-app_info"};
  app.sets.emplace(both.identifier, both);
  table.emplace(std::string(kAppManifest), std::move(app));
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ManifestTable table = manifests();
  static const auto page = platform::url::parse("https://app.example.com/a?b#c");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto capability = parse_capability(input);
  if (!capability) {
    if (!capability.error().message.starts_with("invalid capability")) std::abort();
    return 0;
  }
  auto resolved = resolve_capability(table, *capability);
  if (!resolved) return 0;
  CommandAuthority authority;
  authority.manifests = table;
  merge(authority, std::move(*resolved));
  for (std::string_view command : {"notify", "app_info", "plugin:x|y"}) {
    (void)decide(authority, command, Caller{"main", "main", &*page});
  }
  return 0;
}
