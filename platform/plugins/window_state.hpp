// Window state: remembers each window's size, position, maximized, visible,
// decorations and full-screen state in a file of the application-data
// folder and restores it when the window is created.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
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
  // Loads the saved states; a missing, corrupt or foreign file gives none.
  Result<> start(App& app, const Json& settings) override;
  // Restores the window's saved state.
  void window_created(App& app, const Window& window) override;
  // Saves the window's state when it differs from what was saved.
  void window_changed(App& app, const Window& window) override;
  // Saves the state of every open window.
  void exiting(App& app) override;
  const WindowStateSettings& settings() const { return settings_; }
  // The states as loaded and kept so far, by window label.
  const std::map<std::string, WindowGeometry>& states() const { return states_; }

 private:
  bool kept(const std::string& label) const;
  // Reads the window's geometry into the map; true when it changed.
  bool record(const Window& window);
  void save();

  WindowStateSettings settings_;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, WindowGeometry> states_;
  std::set<std::string> labels_;  // windows made since start
  std::optional<std::string> last_written_;
};

}  // namespace platform::plugins
