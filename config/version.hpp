// The product version, shared by the program and its install helper: the
// helper never installs a release that is not newer than it.
#pragma once

#include <string_view>

namespace quillmere::config {

inline constexpr std::string_view kProductVersion = "0.1.2";

}  // namespace quillmere::config
