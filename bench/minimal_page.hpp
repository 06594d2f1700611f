// A page side of the bridge with nothing but what a call needs (the native
// entry point taken, each call posted at once, replies read back): the
// benchmarks measure the program's own page script against it.
#pragma once

namespace bench {

inline constexpr const char* kMinimalPage = R"JS((() => {
  let next = 1;
  const pending = new Map();
  const post = window.__shell_bridge((text) => {
    for (const reply of JSON.parse(text)) {
      const waiter = pending.get(reply.id);
      if (!waiter) continue;
      pending.delete(reply.id);
      if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
    }
  });
  const invoke = (cmd, payload) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    post(JSON.stringify({ id, cmd, payload }));
  });
  window.__SHELL__ = { core: { invoke } };
})();
)JS";

}  // namespace bench
