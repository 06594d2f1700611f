// The WebKit side of the page-to-native bridge: the message handler and the
// script world it is reachable from, and the script injected into that
// world. The script posts and answers messages in the backend-neutral wire
// format (platform/core/bridge_wire.hpp). Nothing here touches GTK or
// WebKit, so it is testable without a display.
#pragma once

#include <string_view>

namespace platform::gtk::bridge {

inline constexpr const char* kHandlerName = "shellipc";
inline constexpr const char* kWorldName = "shellbridge";

// The isolated world's script, injected at document start of top frames: it
// stamps `location.origin` as that world reads it on each request and hands
// replies back to the page.
std::string_view isolated_script();

}  // namespace platform::gtk::bridge
