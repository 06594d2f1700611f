#include "platform/gtk/bridge.hpp"

#include <cstdint>
#include <vector>

namespace platform::gtk::bridge {

std::string_view isolated_script() {
  // Runs in its own script world: the page's globals and prototypes are not
  // this script's, so a page that overrides JSON, location or
  // addEventListener cannot change what is stamped or posted.
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.shellipc;
  if (!handler) return;
  const doc = document;
  const reply = (text) => doc.dispatchEvent(new CustomEvent('__shell_ipc_reply', { detail: text }));
  doc.addEventListener('__shell_ipc_request', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    // The native side answers with the request's id; only a failure of the
    // message itself needs the id read here.
    handler.postMessage({ origin: location.origin, href: location.href, request: text }).then(reply, (error) => {
      let id = null;
      try {
        id = JSON.parse(text).id;
      } catch (_) {
        return;
      }
      reply(JSON.stringify({ id, ok: false, value: String((error && error.message) || error) }));
    });
  });
})();
)JS";
  return kScript;
}

namespace {

// {"__bytes": [..]} with every element an integer 0..255.
std::optional<std::vector<std::uint8_t>> as_bytes(const Json& payload) {
  if (!payload.is_object() || payload.size() != 1) return std::nullopt;
  auto it = payload.find("__bytes");
  if (it == payload.end() || !it->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(it->size());
  for (const Json& b : *it) {
    if (!b.is_number_integer() && !b.is_number_unsigned()) return std::nullopt;
    auto v = b.get<std::int64_t>();
    if (v < 0 || v > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

}  // namespace

Result<Message> parse_message(std::string_view json_text) {
  Json outer = Json::parse(json_text, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) return fail("the message is not an object");
  auto origin = outer.find("origin");
  auto request = outer.find("request");
  if (origin == outer.end() || !origin->is_string()) return fail("the message has no origin");
  if (request == outer.end() || !request->is_string()) return fail("the message has no request");
  Json inner = Json::parse(request->get<std::string>(), nullptr, false);
  if (inner.is_discarded() || !inner.is_object()) return fail("the request is not an object");
  auto id = inner.find("id");
  auto cmd = inner.find("cmd");
  if (id == inner.end() || !id->is_number()) return fail("the request has no id");
  if (cmd == inner.end() || !cmd->is_string()) return fail("the request has no command");
  Message message;
  message.origin = origin->get<std::string>();
  message.id = *id;
  message.command = cmd->get<std::string>();
  Json payload = inner.value("payload", Json(nullptr));
  if (auto bytes = as_bytes(payload)) {
    message.payload = std::move(*bytes);
  } else {
    message.payload = std::move(payload);
  }
  return message;
}

std::string reply_text(const Json& id, bool ok, const Json& value) {
  Json reply = {{"id", id}, {"ok", ok}, {"value", value}};
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform::gtk::bridge
