#include "platform/plugins/window_state.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/core/files.hpp"
#include "platform/plugins/window_state_file.hpp"

namespace platform::plugins {

namespace {

// The file is small; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

}  // namespace

Result<> WindowStatePlugin::start(App& app, const Json&) {
  auto dir = app.path().app_data_dir();
  // Without a data folder the state is neither restored nor kept.
  if (!dir) return {};
  file_ = *dir / settings_.filename;
  auto text = read_text_file(*file_, kMaxFileBytes);
  if (!text) return {};
  // A corrupt or foreign file gives nothing; the next save replaces it.
  states_ = parse_window_states(*text);
  return {};
}

bool WindowStatePlugin::kept(const std::string& label) const {
  return std::find(settings_.denylist.begin(), settings_.denylist.end(), label) ==
         settings_.denylist.end();
}

void WindowStatePlugin::window_created(App&, const Window& window) {
  const std::string& label = window.label();
  if (!kept(label)) return;
  labels_.insert(label);
  auto saved = states_.find(label);
  if (saved == states_.end()) return;
  auto current = window.geometry();
  if (!current) return;
  WindowGeometry g = *current;
  const WindowGeometry& s = saved->second;
  if (settings_.size) {
    g.width = s.width;
    g.height = s.height;
  }
  if (settings_.position) {
    g.x = s.x;
    g.y = s.y;
  }
  if (settings_.maximized) g.maximized = s.maximized;
  if (settings_.decorations) g.decorated = s.decorated;
  if (settings_.fullscreen) g.fullscreen = s.fullscreen;
  // The saved size and place may come from another screen (or from anyone
  // who could write the file): the window is kept within the work area of
  // the monitor it lands on, so it is never larger than the screen nor
  // off it.
  if (auto area = window.work_area_at(g.x, g.y)) g = clamp_to(g, *area);
  // A saved hidden state is never restored: the program hides its window
  // instead of closing it, so a window restored hidden would leave the user
  // with no window at all. A window saved hidden comes back visible.
  if (settings_.visible) g.visible = true;
  (void)window.apply_geometry(g);
}

bool WindowStatePlugin::record(const Window& window) {
  const std::string& label = window.label();
  if (!kept(label)) return false;
  auto g = window.geometry();
  if (!g) return false;
  auto [it, inserted] = states_.try_emplace(label, *g);
  if (inserted) return true;
  if (it->second == *g) return false;
  it->second = *g;
  return true;
}

void WindowStatePlugin::window_changed(App&, const Window& window) {
  if (record(window)) save();
}

void WindowStatePlugin::exiting(App& app) {
  for (const std::string& label : labels_)
    if (auto window = app.get_window(label)) record(*window);
  save();
}

void WindowStatePlugin::save() {
  if (!file_) return;
  std::string text = window_states_text(states_);
  if (last_written_ == text) return;
  // The data folder is the user's alone; the file is replaced whole, so a
  // reader never sees half a file and a link planted there is not followed.
  if (!create_private_dir(file_->parent_path())) return;
  if (!write_file(*file_, text)) return;
  last_written_ = std::move(text);
}

}  // namespace platform::plugins
