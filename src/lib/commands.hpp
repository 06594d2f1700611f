// The program's page commands: desktop_login, notify, set_badge, app_info
// and open_external.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/app.hpp"

namespace quillmere {

// The platform name reported by app_info.
#if defined(__linux__)
inline constexpr std::string_view app_platform = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view app_platform = "macos";
#else
inline constexpr std::string_view app_platform = "unknown";
#endif

// The first `n` Unicode scalar values of UTF-8 text.
std::string take_chars(std::string_view text, std::size_t n);

// The command handler: true when the name is one of the five commands (the
// call has then been answered).
bool invoke_handler(platform::Invoke& call);

}  // namespace quillmere
