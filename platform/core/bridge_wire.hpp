// The page-to-native bridge's wire format, the same for every backend. The
// page dispatches a DOM event "__shell_ipc_request" whose detail is the JSON
// text {"id": <number>, "cmd": <string>, "payload": <JSON>}; the backend's
// page-side glue (the only code that can reach the native side) posts one
// string: the calling document's origin as that glue reads it, a line feed,
// and the detail text unchanged. The native side answers every message with
// the JSON text {"id": <number or null>, "ok": <bool>, "value": <JSON>},
// which the glue dispatches to the page as the event "__shell_ipc_reply".
// A message that cannot be read is answered too: with the request's id when
// its text starts with one ({"id": <integer>, ...), else with id null.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/json.hpp"
#include "platform/core/window_types.hpp"

namespace platform::bridge {

inline constexpr const char* kRequestEvent = "__shell_ipc_request";
inline constexpr const char* kReplyEvent = "__shell_ipc_reply";

// The largest request text (UTF-8 bytes) the bridge reads. The program's
// commands take a few short strings and numbers; the longest is an address
// for the browser, and browsers stop at 2 MiB.
inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// How deep arrays and objects may nest in a request, the request object
// itself counting as the first level.
inline constexpr std::size_t kMaxDepth = 128;

inline constexpr const char* kTooLargeText = "the request is larger than 4 MiB";
inline constexpr const char* kTooDeepText = "the request is nested more than 128 levels deep";

// A request as the page-side glue posted it.
struct Message {
  std::string origin;
  Json id;
  std::string command;
  // A payload written {"__bytes": [0..255, ...]} becomes raw bytes.
  InvokePayload payload;
};

// Why a message was not read, and the id to answer it with (null when the
// text has no usable one).
struct Refusal {
  Json id;
  std::string error;
};

// Reads a posted message: origin, line feed, request text.
std::expected<Message, Refusal> parse_message(std::string_view text);

// The reply event's detail text. Text that is not valid UTF-8 is replaced,
// never thrown on.
std::string reply_text(const Json& id, bool ok, const Json& value);

}  // namespace platform::bridge
