// Cost of one access decision on an authority shaped like the program's: 97
// local-only plugin command keys and the program's five own commands, each
// granted to local pages and to two remote URL patterns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/core/acl/authority.hpp"
#include "platform/url/url.hpp"

namespace {

using namespace platform::acl;

CommandAuthority make_authority() {
  CommandAuthority authority;
  const auto main_window = *GlobPattern::compile("main");
  for (int i = 0; i < 97; ++i) {
    std::string key = "plugin:area" + std::to_string(i % 12) + "|command_" + std::to_string(i);
    authority.allow_table[key].push_back({LocalOrigin{}, {main_window}, {}, std::nullopt});
  }

  PermissionManifest own;
  for (const char* command :
       {"notify", "open_external", "set_badge_count", "app_version", "sign_in"}) {
    Permission p;
    p.identifier = allow_identifier(command);
    p.commands_allow = {command};
    own.permissions.emplace(p.identifier, p);
  }
  authority.manifests.emplace(std::string(kAppManifest), std::move(own));

  auto capability = parse_capability(R"({
    "identifier": "remote",
    "windows": ["main"],
    "permissions": ["allow-notify", "allow-open-external", "allow-set-badge-count",
                    "allow-app-version", "allow-sign-in"],
    "remote": {"urls": ["https://app.example.com/*", "https://*.example.com/*"]}
  })");
  auto resolved = capability ? resolve_capability(authority.manifests, *capability)
                             : std::unexpected(capability.error());
  if (!resolved) std::abort();
  merge(authority, std::move(*resolved));
  return authority;
}

void run(benchmark::State& state, const char* command, const char* page_text, bool expected) {
  const CommandAuthority authority = make_authority();
  const auto page = platform::url::parse(page_text);
  if (!page) std::abort();
  const Caller caller{"main", "main", &*page};
  if (decide(authority, command, caller).allowed != expected) {
    state.SkipWithError("unexpected decision");
    return;
  }
  for (auto _ : state) {
    Decision d = decide(authority, command, caller);
    benchmark::DoNotOptimize(d);
  }
}

// Remote page, allowed through the second URL pattern's entry.
void BM_DecideAllowedRemote(benchmark::State& state) {
  run(state, "notify", "https://docs.example.com/editor?doc=1", true);
}
BENCHMARK(BM_DecideAllowedRemote);

// Remote page of a foreign site: every entry is checked and none matches.
void BM_DecideRefusedRemote(benchmark::State& state) {
  run(state, "notify", "https://evil.test/index.html", false);
}
BENCHMARK(BM_DecideRefusedRemote);

// Local page invoking a built-in plugin command.
void BM_DecideAllowedLocalPlugin(benchmark::State& state) {
  run(state, "plugin:area5|command_41", "shell://localhost/index.html", true);
}
BENCHMARK(BM_DecideAllowedLocalPlugin);

}  // namespace
