// The program's page commands: the one list the app manifest, the run-time
// capability "remote" and the program's handler table are made from.
// Adding a command is one entry here plus its handler in
// src/lib/commands.cpp (the build refuses a list and a table that differ).
#pragma once

#include <array>
#include <string_view>

namespace quillmere::config {

// In the order the run-time capability grants them.
inline constexpr std::array<std::string_view, 5> kPageCommands = {
    "desktop_login", "notify", "set_badge", "app_info", "open_external"};

}  // namespace quillmere::config
