#include "platform/gtk/bridge.hpp"

#include <string>

#include "platform/core/bridge_wire.hpp"

namespace platform::gtk::bridge {

namespace {

std::string make_isolated_script() {
  // Runs in its own script world: the page's globals and prototypes are not
  // this script's, so a page that overrides JSON, location or
  // addEventListener cannot change what is stamped or posted. A request too
  // large to read is refused here, before it is copied to the native side.
  std::string script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.shellipc;
  if (!handler) return;
  const doc = document;
  const loc = location;
  const quote = JSON.stringify;
  // One reply event, filled and dispatched again (see the page script's
  // request event); a reply sent from inside its dispatch gets its own.
  const answer = new CustomEvent('REPLY_EVENT');
  let replying = false;
  const reply = (text) => {
    if (replying) return doc.dispatchEvent(new CustomEvent('REPLY_EVENT', { detail: text }));
    replying = true;
    try {
      answer.initCustomEvent('REPLY_EVENT', false, false, text);
      doc.dispatchEvent(answer);
    } finally {
      replying = false;
    }
  };
  const refuse = (text, error) => {
    const lead = typeof text === 'string' &&
        /^[ \t\n\r]*\{[ \t\n\r]*"id"[ \t\n\r]*:[ \t\n\r]*(-?[0-9]{1,15})[ \t\n\r]*[,}]/.exec(text.slice(0, 64));
    reply('{"id":' + (lead ? lead[1] : 'null') + ',"ok":false,"value":' + quote(error) + '}');
  };
  doc.addEventListener('REQUEST_EVENT', (event) => {
    let text = event.detail;
    if (typeof text !== 'string') return refuse(null, 'the request is not a text');
    if (text.length > LIMIT) return refuse(text, 'TOO_LARGE');
    // The engine's conversion to UTF-8 would end the text at a lone
    // surrogate; it becomes U+FFFD here, as an escaped one does natively.
    if (!text.isWellFormed()) text = text.toWellFormed();
    handler.postMessage(loc.origin + '\n' + text).then(reply,
        (error) => refuse(text, String((error && error.message) || error)));
  });
})();
)JS";
  auto put = [&script](std::string_view name, const std::string& value) {
    for (auto at = script.find(name); at != std::string::npos;
         at = script.find(name, at + value.size()))
      script.replace(at, name.size(), value);
  };
  put("REQUEST_EVENT", platform::bridge::kRequestEvent);
  put("REPLY_EVENT", platform::bridge::kReplyEvent);
  put("LIMIT", std::to_string(platform::bridge::kMaxRequestBytes));
  put("TOO_LARGE", platform::bridge::kTooLargeText);
  return script;
}

}  // namespace

std::string_view isolated_script() {
  static const std::string script = make_isolated_script();
  return script;
}

}  // namespace platform::gtk::bridge
