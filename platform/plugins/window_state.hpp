// Window state: remembers each window's size, position, maximized, visible,
// decorations and full-screen state in a file of the application-data
// folder and restores it when the window is created.
#pragma once

#include <string>
#include <vector>

#include "platform/core/app.hpp"

namespace platform::plugins {

struct WindowStateSettings {
  std::string filename = ".window-state.json";
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = true;
  std::vector<std::string> denylist;  // labels whose state is not kept
  bool map_labels = false;            // labels are stored as they are
};

class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings = {}) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "window-state"; }
  Result<> start(App& app, const Json& settings) override;
  const WindowStateSettings& settings() const { return settings_; }

 private:
  WindowStateSettings settings_;
  std::optional<App> app_;
};

}  // namespace platform::plugins
