// A page side of the bridge with nothing but what a call needs (request
// event out, reply event back): the benchmarks measure the program's own
// page script against it.
#pragma once

namespace bench {

inline constexpr const char* kMinimalPage = R"JS((() => {
  let next = 1;
  const pending = new Map();
  document.addEventListener('__shell_ipc_reply', (event) => {
    const reply = JSON.parse(event.detail);
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
  });
  const request = new CustomEvent('__shell_ipc_request');
  const invoke = (cmd, payload) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    request.initCustomEvent('__shell_ipc_request', false, false,
        JSON.stringify({ id, cmd, payload }));
    document.dispatchEvent(request);
  });
  window.__SHELL__ = { core: { invoke } };
})();
)JS";

}  // namespace bench
