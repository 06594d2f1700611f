#include "platform/plugins/window_state.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/core/files.hpp"

namespace platform::plugins {

namespace {

// The file is small; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Coordinates and sizes beyond these are not a real screen's.
constexpr std::int64_t kMaxCoordinate = 1 << 20;

std::optional<int> int_field(const Json& entry, const char* key, std::int64_t min,
                             std::int64_t max) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  std::int64_t value = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return std::nullopt;
    value = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    value = it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (value < min || value > max) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> bool_field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// One saved window; nothing when any field is missing or malformed.
std::optional<WindowGeometry> parse_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto x = int_field(entry, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = int_field(entry, "y", -kMaxCoordinate, kMaxCoordinate);
  auto width = int_field(entry, "width", 1, kMaxCoordinate);
  auto height = int_field(entry, "height", 1, kMaxCoordinate);
  auto maximized = bool_field(entry, "maximized");
  auto visible = bool_field(entry, "visible");
  auto decorated = bool_field(entry, "decorated");
  auto fullscreen = bool_field(entry, "fullscreen");
  if (!x || !y || !width || !height || !maximized || !visible || !decorated || !fullscreen)
    return std::nullopt;
  return WindowGeometry{*x, *y, *width, *height, *maximized, *visible, *decorated, *fullscreen};
}

Json to_json(const WindowGeometry& g) {
  return Json{{"x", g.x},
              {"y", g.y},
              {"width", g.width},
              {"height", g.height},
              {"maximized", g.maximized},
              {"visible", g.visible},
              {"decorated", g.decorated},
              {"fullscreen", g.fullscreen}};
}

}  // namespace

Result<> WindowStatePlugin::start(App& app, const Json&) {
  auto dir = app.path().app_data_dir();
  // Without a data folder the state is neither restored nor kept.
  if (!dir) return {};
  file_ = *dir / settings_.filename;
  auto text = read_text_file(*file_, kMaxFileBytes);
  if (!text) return {};
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A corrupt or foreign file is ignored; the next save replaces it.
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  for (const auto& [label, entry] : parsed.items())
    if (auto g = parse_entry(entry)) states_[label] = *g;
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
  Json all = Json::object();
  for (const auto& [label, g] : states_) all[label] = to_json(g);
  std::string text = all.dump(2) + "\n";
  if (last_written_ == text) return;
  std::filesystem::path dir = file_->parent_path();
  if (!create_dir_all(dir)) return;
  // Written whole beside the file, then renamed over it: a reader never
  // sees half a file.
  std::filesystem::path temp = *file_;
  temp += ".tmp";
  if (!write_file(temp, text)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return;
  }
  std::error_code error;
  std::filesystem::rename(temp, *file_, error);
  if (error) {
    std::filesystem::remove(temp, error);
    return;
  }
  last_written_ = std::move(text);
}

}  // namespace platform::plugins
