// The handlers of the program's page commands (config/page_commands.hpp
// lists them).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/app.hpp"

namespace quillmere {

// The platform name reported by app_info.
#if defined(__linux__)
inline constexpr std::string_view kAppPlatform = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kAppPlatform = "macos";
#else
inline constexpr std::string_view kAppPlatform = "unknown";
#endif

// The first `n` Unicode scalar values of UTF-8 text.
std::string take_chars(std::string_view text, std::size_t n);

// A page command's name and the function that answers it.
struct PageCommandHandler {
  std::string_view name;
  void (*run)(platform::Invoke& call);
};

// The handler table, one entry per command of config::kPageCommands.
std::span<const PageCommandHandler> page_command_handlers();

// The command handler: true when the name is one of the listed commands (the
// call has then been answered).
bool invoke_handler(platform::Invoke& call);

}  // namespace quillmere
