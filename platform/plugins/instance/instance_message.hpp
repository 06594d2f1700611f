// What a later launch hands to the running instance, and its form on the
// socket: a 4-byte little-endian length, then a JSON object
// {"cwd": text, "args": [text...], "token": text}. "token" (the desktop's
// activation token for raising the window) is present only when there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/paths.hpp"

namespace platform::instance {

struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
  // XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID of the launch; empty when the
  // desktop gave none.
  std::string activation_token;
};

// The largest message body the running instance reads.
inline constexpr std::size_t kMaxMessageBody = std::size_t{1} << 20;

std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view message);

// The body length a message header announces (the first four bytes).
std::uint32_t announced_length(std::string_view header);

// The user's timestamp an X11 startup-notification id carries ("..._TIME<n>"),
// if it carries one.
std::optional<std::uint32_t> startup_id_time(std::string_view token);

// This process as a launch to hand over: its arguments without the program
// name, its working directory and the desktop's activation token from `env`.
SecondLaunch this_launch(const EnvLookup& env);

}  // namespace platform::instance
