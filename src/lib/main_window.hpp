// The program's one window: its label and bringing it forward.
#pragma once

#include <string_view>

#include "platform/core/app.hpp"

namespace quillmere {

// The label of the program's window; the capabilities grant the page
// commands to this window only.
inline constexpr std::string_view kMainWindow = "main";

// Shows window "main", restores it and focuses it; each failure is dropped.
void focus_main_window(const platform::App& app);

}  // namespace quillmere
