// context-json: prints the generated context as one JSON document, so that
// a person (or a test) can see what the build produced: the configuration
// record, the plugin settings, the package details, every manifest with its
// permissions and sets in stored order, the command tables, the embedded
// assets with their sizes and the length of each page script.
//
// Usage: context-json [--indent N]   (default 2; -1 prints one line)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/context.hpp"

namespace {

namespace acl = platform::acl;
using Out = nlohmann::ordered_json;

// Maps an empty optional to JSON null and otherwise converts the value, so an absent setting
// prints as null instead of being left out.
template <class T>
Out optional(const std::optional<T>& value) {
  return value ? Out(*value) : Out(nullptr);
}

// Out is an ordered_json, so keys print in the order this code inserts them, not sorted.
Out config_json(const platform::ShellConfig& config) {
  Out app;
  // Setting an empty array first means a config with no windows prints [] rather than null.
  app["windows"] = Out::array();
  for (const auto& w : config.app.windows)
    app["windows"].push_back({{"label", w.label}, {"url", w.url}});
  const platform::SecurityConfig& security = config.app.security;
  app["security"] = {{"csp", optional(security.csp)},
                     {"devCsp", optional(security.dev_csp)},
                     {"capabilities", security.capabilities},
                     {"headers", security.headers}};
  app["privatePlatformApi"] = config.app.private_platform_api;
  app["withGlobalApi"] = config.app.with_global_api;
  app["desktopAppId"] = config.app.desktop_app_id;

  const platform::BundleConfig& bundle = config.bundle;
  Out out;
  out["productName"] = optional(config.product_name);
  out["version"] = optional(config.version);
  out["identifier"] = config.identifier;
  out["app"] = std::move(app);
  out["build"] = {{"frontendDist", optional(config.build.frontend_dist)}};
  // Each pair field prints as a two-element array [first, second].
  out["bundle"] = {
      {"icons", bundle.icons},
      {"minimumMacosVersion", optional(bundle.minimum_macos_version)},
      {"dmgWindowSize", {bundle.dmg_window_size.first, bundle.dmg_window_size.second}},
      {"dmgAppPosition", {bundle.dmg_app_position.first, bundle.dmg_app_position.second}},
      {"dmgApplicationsLinkPosition",
       {bundle.dmg_applications_link_position.first, bundle.dmg_applications_link_position.second}},
      {"minimumIosVersion", optional(bundle.minimum_ios_version)},
      {"minimumAndroidSdk", optional(bundle.minimum_android_sdk)},
      {"rpmRelease", optional(bundle.rpm_release)}};
  return out;
}

// Keeps an absent list (null) apart from an empty one ([]). Each element is copied by dumping it
// to text and parsing that text back as Out.
Out json_list(const std::optional<std::vector<platform::Json>>& values) {
  if (!values) return nullptr;
  Out out = Out::array();
  for (const platform::Json& v : *values) out.push_back(Out::parse(v.dump()));
  return out;
}

Out set_json(const acl::PermissionSet& set) {
  return {{"identifier", set.identifier},
          {"description", set.description},
          {"permissions", set.permissions}};
}

Out manifest_json(const acl::PermissionManifest& manifest) {
  Out permissions = Out::array();
  // Permissions are printed as an array in the map's iteration order; the map key is not printed,
  // only p.identifier.
  for (const auto& [id, p] : manifest.permissions) {
    permissions.push_back({{"identifier", p.identifier},
                           {"description", optional(p.description)},
                           {"commandsAllow", p.commands_allow},
                           {"commandsDeny", p.commands_deny},
                           {"scopeAllow", json_list(p.scope_allow)},
                           {"scopeDeny", json_list(p.scope_deny)},
                           {"platforms", optional(p.platforms)},
                           {"version", optional(p.version)}});
  }
  // Starting from Out::object() makes a manifest with no sets print {} instead of null.
  Out sets = Out::object();
  for (const auto& [id, set] : manifest.sets) sets[id] = set_json(set);
  Out out;
  out["defaultSet"] = manifest.default_set ? set_json(*manifest.default_set) : Out(nullptr);
  out["permissions"] = std::move(permissions);
  out["sets"] = std::move(sets);
  // The schema is copied through dump and parse; a missing schema prints as null.
  out["globalScopeSchema"] = manifest.global_scope_schema
                                 ? Out::parse(manifest.global_scope_schema->dump())
                                 : Out(nullptr);
  return out;
}

// Prints a command table as an object mapping each key to its list of entries. Each entry shows
// its origin, its window and webview patterns by their source text, and its optional scope key.
Out table_json(const acl::CommandTable& table) {
  Out out = Out::object();
  for (const auto& [key, entries] : table) {
    Out list = Out::array();
    for (const acl::AllowedCommand& entry : entries) {
      // Any origin that is not LocalOrigin is read with std::get as RemoteOrigin, which throws
      // std::bad_variant_access if it holds another alternative.
      Out origin =
          std::holds_alternative<acl::LocalOrigin>(entry.origin)
              ? Out("local")
              : Out({{"remote", std::get<acl::RemoteOrigin>(entry.origin).pattern.source()}});
      Out windows = Out::array();
      for (const auto& p : entry.window_patterns) windows.push_back(p.source());
      Out webviews = Out::array();
      for (const auto& p : entry.webview_patterns) webviews.push_back(p.source());
      list.push_back({{"origin", std::move(origin)},
                      {"windows", std::move(windows)},
                      {"webviews", std::move(webviews)},
                      {"scopeKey", optional(entry.scope_key)}});
    }
    out[key] = std::move(list);
  }
  return out;
}

Out context_json(const platform::GeneratedContext& context) {
  Out out;
  out["config"] = config_json(context.config);
  Out plugins = Out::object();
  // Plugin settings are copied through dump and parse, like the other stored JSON values.
  for (const auto& [name, value] : context.config.plugins) plugins[name] = Out::parse(value.dump());
  out["pluginSettings"] = std::move(plugins);
  out["package"] = {{"name", context.package.name},
                    {"version", context.package.version.to_string()},
                    {"authors", context.package.authors},
                    {"description", context.package.description},
                    {"packageName", context.package.package_name}};

  const acl::CommandAuthority& authority = context.authority;
  Out manifests = Out::object();
  for (const auto& [name, manifest] : authority.manifests)
    manifests[name] = manifest_json(manifest);
  out["manifests"] = std::move(manifests);
  out["allowTable"] = table_json(authority.allow_table);
  out["denyTable"] = table_json(authority.deny_table);
  // The two scope maps are shown only by their sizes.
  out["scopesById"] = authority.scopes_by_id.size();
  out["scopesByManifest"] = authority.scopes_by_manifest.size();
  out["checksOwnCommands"] = authority.checks_own_commands;

  Out assets = Out::array();
  // compressedSize is the size of the stored stream. size is the length of what get returns for
  // that path, or null when get returns nothing.
  for (const auto& [path, stream] : context.assets.table().assets) {
    auto bytes = context.assets.get(path);
    assets.push_back({{"path", path},
                      {"compressedSize", stream.size()},
                      {"size", bytes ? Out(bytes->size()) : Out(nullptr)}});
  }
  out["assets"] = std::move(assets);
  // The icon is summarized by its width, its height and the byte count of its rgba data, not by
  // the pixels themselves.
  out["defaultWindowIcon"] = context.default_window_icon
                                 ? Out({{"width", context.default_window_icon->width},
                                        {"height", context.default_window_icon->height},
                                        {"bytes", context.default_window_icon->rgba.size()}})
                                 : Out(nullptr);
  out["appIcon"] = context.app_icon ? Out(context.app_icon->size()) : Out(nullptr);
  Out scripts = Out::array();
  // Unlike the other optional fields, missing page scripts print as an empty array, not null.
  if (context.global_api_scripts) {
    for (const std::string& script : *context.global_api_scripts) scripts.push_back(script.size());
  }
  out["pageScriptLengths"] = std::move(scripts);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int indent = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Only "--indent N" is accepted; any other argument, or --indent with no value, prints the
    // usage and exits with status 2. atoi turns non-numeric text into 0, which dump prints with
    // line breaks and no indentation; -1 prints everything on one line.
    if (arg == "--indent" && i + 1 < argc) {
      indent = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: context-json [--indent N]\n");
      return 2;
    }
  }
  platform::GeneratedContext context =
      quillmere::config::build_context(quillmere::config::make_asset_table());
  // dump uses the default strict error handler, so a string holding invalid UTF-8 throws
  // nlohmann::json::type_error instead of printing.
  std::cout << context_json(context).dump(indent) << '\n';
  return 0;
}
