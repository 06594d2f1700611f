/*
 * Converts between the window-state file's JSON text and a map of geometries, and fits a geometry
 * to a screen area. parse_window_states parses without exceptions and keeps only the entries
 * parse_entry accepts, which needs all eight fields: four integers bounded by kMaxCoordinate, with
 * width and height at least 1, and four true JSON booleans. window_states_text writes those same
 * eight fields for each label.
 */
#include "platform/plugins/window_state_file.hpp"

#include <algorithm>
#include <cstdint>

namespace platform::plugins {

namespace {

// Coordinates and sizes beyond these are not a real screen's.
constexpr std::int64_t kMaxCoordinate = 1 << 20;

// Unsigned JSON numbers are compared with max before the cast, so one above INT64_MAX cannot wrap
// negative. Floats, strings and out-of-range values give nothing. The callers' bounds fit in int,
// so the final cast keeps the value.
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

std::map<std::string, WindowGeometry> parse_window_states(std::string_view text) {
  std::map<std::string, WindowGeometry> states;
  // With exceptions off, malformed text yields a discarded value instead of throwing, and that
  // gives an empty map.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return states;
  for (const auto& [label, entry] : parsed.items())
    if (auto g = parse_entry(entry)) states[label] = *g;
  return states;
}

std::string window_states_text(const std::map<std::string, WindowGeometry>& states) {
  Json all = Json::object();
  for (const auto& [label, g] : states) all[label] = to_json(g);
  // Two-space indent with non-ASCII kept as is; the replace handler turns invalid UTF-8 in a label
  // into U+FFFD instead of throwing.
  return all.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

WindowGeometry clamp_to(WindowGeometry g, const ScreenArea& area) {
  // Size first, then place. With area {0, 0, 1920, 1080} and g {x 1800, y -50, 2500 by 600}, the
  // width becomes 1920 and x is clamped to [0, 0], giving 0; y is clamped to [0, 480], giving 0.
  // The max with 1 and 0 keeps each clamp's low bound at or below its high bound for an empty
  // area.
  g.width = std::clamp(g.width, 1, std::max(area.width, 1));
  g.height = std::clamp(g.height, 1, std::max(area.height, 1));
  g.x = std::clamp(g.x, area.x, area.x + std::max(area.width - g.width, 0));
  g.y = std::clamp(g.y, area.y, area.y + std::max(area.height - g.height, 0));
  return g;
}

}  // namespace platform::plugins
