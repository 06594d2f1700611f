// Self-update: the updater's settings (manifest endpoints, the public key
// that checks packages, the Windows install mode), read when the shell is
// built.
#pragma once

#include <string>
#include <vector>

#include "platform/core/app.hpp"

namespace platform::plugins {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

// Reads the "updater" entry of the plugin settings.
Result<UpdaterSettings> read_updater_settings(const Json& settings);

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  Result<> start(App& app, const Json& settings) override;
  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  std::optional<App> app_;
};

}  // namespace platform::plugins
