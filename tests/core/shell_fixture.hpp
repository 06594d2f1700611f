// A small shell on the headless backend: a context with the program's own
// manifest for a few test commands, and helpers to build and start it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/app.hpp"
#include "platform/headless/headless_backend.hpp"

namespace platform::testing {

inline acl::PermissionManifest app_manifest(const std::vector<std::string>& commands) {
  acl::PermissionManifest m;
  for (const auto& c : commands) {
    acl::Permission allow;
    allow.identifier = acl::allow_identifier(c);
    allow.commands_allow = {c};
    acl::Permission deny;
    deny.identifier = acl::deny_identifier(c);
    deny.commands_deny = {c};
    m.permissions.emplace(allow.identifier, allow);
    m.permissions.emplace(deny.identifier, deny);
  }
  return m;
}

inline GeneratedContext test_context() {
  GeneratedContext ctx;
  ctx.config.product_name = "Test";
  ctx.config.version = "1.2.3";
  ctx.config.identifier = "org.example.test";
  ctx.config.app.with_global_api = true;
  ctx.package.name = "Test";
  ctx.package.version = *SemVer::parse("1.2.3");
  ctx.global_api_scripts = std::vector<std::string>{"window.core = {};\n", "window.extra = 1;\n"};
  ctx.authority.manifests.emplace(std::string(acl::kAppManifest),
                                  app_manifest({"greet", "say", "count", "other"}));
  return ctx;
}

inline constexpr const char* kRemoteCapability =
    R"({"identifier":"remote","permissions":["allow-greet","allow-say","allow-count","allow-other"],)"
    R"("remote":{"urls":["https://app.example.com/*"]},"windows":["main"]})";

struct Shell {
  headless::HeadlessBackend* backend = nullptr;
  std::optional<App> app;
};

// Builds the shell from `builder` (made with a fresh headless backend by
// make_builder) and the test context.
inline Builder make_builder(headless::HeadlessBackend** backend) {
  auto owned = std::make_unique<headless::HeadlessBackend>();
  *backend = owned.get();
  return Builder(std::move(owned));
}

}  // namespace platform::testing
