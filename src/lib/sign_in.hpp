// Desktop sign-in through the system browser and the router for links in
// the program's own scheme.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/core/app.hpp"
#include "src/lib/address_policy.hpp"

namespace quillmere {

inline constexpr std::string_view kDeepLinkScheme = "quillmere";

// The sign-in in progress: the token of the last desktop_login, if any.
struct PendingLogin {
  std::mutex mutex;
  std::optional<std::string> pending_state;
};

// Each byte as two lower-case hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Starts a sign-in: a fresh token, remembered, and the web application's
// start page for desktop sign-in opened in the browser. `done` gets the
// outcome once the browser was started (or could not be); the error is the
// page's failure text.
using LoginDone = std::function<void(std::expected<void, std::string>)>;
void desktop_login(const platform::App& app, PendingLogin& login, LoginDone done);

// The web application's sign-in endpoints, reached only by desktop_login
// (in the browser) and by a completed "auth" link (in window "main").
inline constexpr std::string_view kSignInStartPath = "/api/auth/desktop/start";
inline constexpr std::string_view kSignInRedeemPath = "/api/auth/desktop/redeem";

// The first path segment of the web application's API, where its endpoints
// (the sign-in's among them) live; no page of the application is under it.
inline constexpr std::string_view kApiSegment = "api";

// Whether a server could take the address for one under the API: the path's
// first named segment is "api" in any spelling a lenient server folds
// (percent escapes decoded until nothing changes, backslash a separator,
// Unicode case and compatibility forms, blanks, NULs, extensions and path
// parameters ignored), or the path hides a dot segment from the URL parser.
bool opens_application_api(const Url& target);

// Routes one opened link: "auth" links complete a sign-in in window "main";
// any other host opens its page of the web application there, unless the
// address is one of its API.
void handle_deep_link(const platform::App& app, const Url& link);

// Listener of "deep-link://new-url": a JSON array of URL strings.
void deep_link_listener(const platform::App& app, const std::string& payload);

}  // namespace quillmere
