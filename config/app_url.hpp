// The built-in address of the web application: the CMake cache option
// QUILLMERE_APP_URL, an "https" origin without a trailing slash, passed to
// the compiler by the quillmere_config target.
#pragma once

#include <string_view>

#ifndef QUILLMERE_APP_URL
#error "QUILLMERE_APP_URL comes from the build: link the quillmere_config target"
#endif

namespace quillmere::config {

inline constexpr std::string_view kAppUrl = QUILLMERE_APP_URL;

// The updater's manifest address on the same server; the updater fills in
// "{{target}}" and "{{arch}}" before each request.
inline constexpr std::string_view kUpdateEndpoint =
    QUILLMERE_APP_URL "/desktop/{{target}}-{{arch}}/latest.json";

}  // namespace quillmere::config
