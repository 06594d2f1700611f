// The record the program builds once at start-up and hands to the shell:
// configuration, embedded pages, icon, package details, command authority and
// the page scripts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/acl/authority.hpp"
#include "platform/core/assets.hpp"
#include "platform/core/json.hpp"
#include "platform/core/semver.hpp"

namespace platform {

// A 2 by 3 icon, for example, holds 24 bytes in rgba.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct SecurityConfig {
  // An absent policy is kept apart from an empty string.
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> headers;
};

struct WindowConfig {
  std::string label;
  std::string url;
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool private_platform_api = false;
  bool with_global_api = false;
  bool desktop_app_id = false;
};

struct BuildConfig {
  std::optional<std::string> frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::optional<std::string> minimum_macos_version;
  std::pair<std::uint32_t, std::uint32_t> dmg_window_size{0, 0};
  std::pair<std::int32_t, std::int32_t> dmg_app_position{0, 0};
  std::pair<std::int32_t, std::int32_t> dmg_applications_link_position{0, 0};
  std::optional<std::string> minimum_ios_version;
  std::optional<std::uint32_t> minimum_android_sdk;
  std::optional<std::string> rpm_release;
};

// Plugin name -> that plugin's settings.
using PluginSettings = std::map<std::string, Json>;

struct ShellConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  // Each plugin's settings stay as raw JSON for that plugin to read.
  PluginSettings plugins;
};

struct PackageDetails {
  std::string name;
  // The version is parsed here, while ShellConfig.version stays an optional string.
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Its config, assets, default_window_icon and package have the same types as the AppInner fields
// that are filled when the shell is built.
struct GeneratedContext {
  ShellConfig config;
  // Holds the Brotli-compressed table; the assets are decoded only when they are read.
  Assets assets;
  std::optional<Icon> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  PackageDetails package;
  acl::CommandAuthority authority;
  // An absent list is kept apart from an empty one.
  std::optional<std::vector<std::string>> global_api_scripts;
};

}  // namespace platform
