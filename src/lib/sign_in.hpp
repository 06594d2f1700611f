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

// Whether a server could route the address's path to one of the sign-in
// endpoints: compared after percent-decoding, with dot segments resolved,
// empty segments, path parameters and ASCII case ignored, since routers
// differ in which of these they honour.
bool reaches_sign_in_endpoint(const Url& target);

// Routes one opened link: "auth" links complete a sign-in in window "main";
// any other host opens its page of the web application there, unless that
// page is a sign-in endpoint.
void handle_deep_link(const platform::App& app, const Url& link);

// Listener of "deep-link://new-url": a JSON array of URL strings.
void deep_link_listener(const platform::App& app, const std::string& payload);

}  // namespace quillmere
