// The page-to-native bridge's wire format, the same for every backend. A
// request is the JSON text {"id": <number>, "cmd": <string>, "payload":
// <JSON>}, written by the page script; the backend's page-side half (the
// only code that can reach the native side) hands it over with the calling
// document's origin as that half read it: either as one string (origin, a
// line feed, the request text; parse_message) or apart (parse_request).
// Where a page has no native entry point, the page script sends the request
// text as the detail of a DOM event "__shell_ipc_request" and takes replies
// from the event "__shell_ipc_reply". The native side answers every request
// with the JSON text {"id": <number or null>, "ok": <bool>, "value": <JSON>}.
// A request that cannot be read is answered too: with its id when its text
// starts with one ({"id": <integer>, ...), else with id null.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/core/bridge_limits.hpp"
#include "platform/core/json.hpp"
#include "platform/core/window_types.hpp"

namespace platform::bridge {

inline constexpr const char* kRequestEvent = "__shell_ipc_request";
inline constexpr const char* kReplyEvent = "__shell_ipc_reply";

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

// Reads one request text stamped with `origin` (the form a backend uses
// when its page side hands the origin over apart from the text).
std::expected<Message, Refusal> parse_request(std::string_view origin, std::string_view request);

// The reply event's detail text. Text that is not valid UTF-8 is replaced,
// never thrown on.
std::string reply_text(const Json& id, bool ok, const Json& value);

}  // namespace platform::bridge
