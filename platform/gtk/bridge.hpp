// The page-to-native bridge's wire format. The page dispatches a DOM event
// "__shell_ipc_request" whose detail is the JSON text
// {"id": <number>, "cmd": <string>, "payload": <JSON>}; a script in an
// isolated world of the top frame (the only code that can reach the native
// message handler) posts {origin, href, request} to it: origin and href as
// that world reads them from `location`, request the detail text unchanged. The native side answers
// through the message's reply object with the JSON text
// {"id": <number>, "ok": <bool>, "value": <JSON>}, which the isolated
// script dispatches to the page as the event "__shell_ipc_reply".
// Nothing here touches GTK or WebKit, so it is testable without a display.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/backend.hpp"
#include "platform/core/json.hpp"

namespace platform::gtk::bridge {

inline constexpr const char* kHandlerName = "shellipc";
inline constexpr const char* kWorldName = "shellbridge";

// The isolated world's script, injected at document start of top frames.
std::string_view isolated_script();

// A request as the isolated script posted it.
struct Message {
  std::string origin;
  Json id;
  std::string command;
  // A payload written {"__bytes": [0..255, ...]} becomes raw bytes.
  InvokePayload payload;
};

// Parses the JSON text of a posted message; the error says what is wrong.
Result<Message> parse_message(std::string_view json_text);

// The reply event's detail text. Text that is not valid UTF-8 is replaced,
// never thrown on.
std::string reply_text(const Json& id, bool ok, const Json& value);

}  // namespace platform::gtk::bridge
