// Which addresses belong to the application and stay in window "main",
// which go to the operating system, and which are dropped.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/app.hpp"
#include "platform/url/url.hpp"

namespace quillmere {

using platform::url::Url;

// The scheme and host under which the shell serves its own local pages.
inline constexpr std::string_view shell_asset_scheme = "shell";
inline constexpr std::string_view shell_asset_host = "shell.localhost";

// The built-in base URL of the web application, parsed afresh at each call.
// A built-in text that does not parse stops the program with
// "QUILLMERE_APP_URL: <fault>".
Url app_url();
// The same for a given text (the built-in one in app_url()).
Url parse_app_url(std::string_view text);

// The host without its first label when it has more than two dot-separated
// labels (empty labels count), else the host itself.
std::string base_domain(std::string_view host);

// Whether `url` belongs to the application whose base URL is `app`.
bool is_internal(const Url& url, const Url& app);

// Hands "http", "https" and "mailto" addresses to the desktop's default
// handler; every other scheme is ignored. Failures are dropped.
void open_in_system(const platform::App& app, const Url& url);

// What the window hooks keep: their own copies of the application handle
// and of the parsed base URL.
struct HookEnv {
  platform::App app;
  Url app_url;
};

// Navigation hook of window "main": true lets the address load.
bool navigation_handler(const HookEnv& env, const Url& url);

// A click on a link with the target "_blank", or with Control or Shift
// held, to an "http", "https", "mailto" or "tel" address: such a click has
// no effect, in whichever frame it happens.
bool opens_as_new_tab(const Url& url, const platform::NewWindowFeatures& features);

// New-window hook of window "main": the clicks above are dropped; other
// internal addresses load in window "main", others go to open_in_system;
// no window is ever opened.
platform::NewWindowResponse new_window_handler(const HookEnv& env, const Url& url,
                                               platform::NewWindowFeatures features);

}  // namespace quillmere
