// The program's identifier: the name of its folders and of its one running
// instance. Known before anything is built, so a later launch can find the
// running program first.
#pragma once

#include <string_view>

namespace quillmere::config {

inline constexpr std::string_view kIdentifier = "com.quillmere.desktop";

}  // namespace quillmere::config
