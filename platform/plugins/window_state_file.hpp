// The window-state file: one entry per window label with its position,
// size and state flags, as JSON. Its text comes from disk and is read as
// outside input.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/window_types.hpp"

namespace platform::plugins {

// The well-formed entries of the file's text; a text that is not a JSON
// object gives none, and a malformed entry is left out.
std::map<std::string, WindowGeometry> parse_window_states(std::string_view text);

// The file's text for the states (labels that are not UTF-8 are repaired).
std::string window_states_text(const std::map<std::string, WindowGeometry>& states);

// The geometry moved and shrunk as little as needed to lie within `area`.
WindowGeometry clamp_to(WindowGeometry geometry, const ScreenArea& area);

}  // namespace platform::plugins
