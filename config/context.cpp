// build_context: one straight pass over the program's fixed values.
#include "config/context.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_url.hpp"
#include "config/embedded.hpp"
#include "config/identity.hpp"
#include "config/manifests.hpp"
#include "config/version.hpp"

namespace quillmere::config {
namespace {

using platform::Json;

}  // namespace

// Only one asset is registered: the compressed page stream from embedded::index_html_brotli, keyed
// by its absolute path with the leading slash.
platform::EmbeddedAssetTable make_asset_table() {
  platform::EmbeddedAssetTable table;
  table.assets.emplace("/index.html", embedded::index_html_brotli());
  return table;
}

// The asset table is taken by value and moved behind platform::Assets in step 2, so callers can
// pass make_asset_table() directly; a named argument is left moved-from.
platform::GeneratedContext build_context(platform::EmbeddedAssetTable assets) {
  platform::GeneratedContext context;

  // 1. Configuration record.
  platform::ShellConfig& config = context.config;
  config.product_name = "Quillmere";
  // Both this string and the package's parsed SemVer below come from kProductVersion (e.g.
  // "0.1.2"), so the two versions cannot disagree.
  config.version = std::string(kProductVersion);
  config.identifier = std::string(kIdentifier);

  // No windows (the set-up step opens window "main"), no content-security
  // policy; only the global page API is on.
  config.app.private_platform_api = false;
  config.app.with_global_api = true;
  config.app.desktop_app_id = false;

  config.build.frontend_dist = "../shell";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.minimum_macos_version = "10.13";
  config.bundle.dmg_window_size = {660, 400};
  config.bundle.dmg_app_position = {180, 170};
  config.bundle.dmg_applications_link_position = {480, 170};
  config.bundle.minimum_ios_version = "15.0";
  config.bundle.minimum_android_sdk = 24;
  config.bundle.rpm_release = "1";

  Json schemes = Json::array({"quillmere"});
  Json desktop = Json::object({{"schemes", std::move(schemes)}});
  // This yields {"desktop": {"schemes": ["quillmere"]}} under the plugin key "deep-link".
  config.plugins.emplace("deep-link", Json::object({{"desktop", std::move(desktop)}}));

  Json updater = Json::object();
  // The endpoint is stored as a template; its {{target}} and {{arch}} placeholders stay literal
  // here and are filled by the updater on each request.
  updater["endpoints"] = Json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(embedded::updater_pubkey());
  updater["windows"] = Json::object({{"installMode", "passive"}});
  config.plugins.emplace("updater", std::move(updater));

  // 2. Embedded assets.
  context.assets = platform::Assets(std::move(assets));

  // 3. Window icon; no application icon.
  embedded::RgbaPicture icon = embedded::window_icon();
  // Width and height pass through unchanged; the pixel bytes are taken from the span's range,
  // which RgbaPicture documents as width × height × 4 bytes, rows top to bottom.
  context.default_window_icon =
      platform::Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  // Set explicitly to nullopt, so only the window icon is provided.
  context.app_icon = std::nullopt;

  // 4. Package details.
  context.package = platform::PackageDetails{
      "Quillmere", platform::SemVer::parse(kProductVersion).value(), "Quillmere",
      "Desktopprogramma van Quillmere: een schil rond de webapplicatie op de server van "
      "Quillmere.",
      "quillmere-desktop"};

  // 5. Manifests, then the authority with the built-in capability.
  context.authority = command_authority(manifest_table());

  // 6. Page scripts, core first.
  std::span<const std::string_view> scripts = embedded::page_scripts();
  // Each string_view is copied into an owned std::string, so the context does not point into
  // embedded data; the order from page_scripts is kept.
  context.global_api_scripts = std::vector<std::string>(scripts.begin(), scripts.end());
  return context;
}

}  // namespace quillmere::config
