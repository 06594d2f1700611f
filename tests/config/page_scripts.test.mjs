// The eight one-line page scripts, run in a small stand-in for a page: a
// document and window that are event targets, and a stand-in bridge that
// records each request and answers it.
//
// Environment: QUILLMERE_PAGE_SCRIPTS_DIR (the joined scripts the build
// wrote) and CONTEXT_JSON (the context-json tool).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const NAMES = ["core", "deep-link", "dialog", "notification", "opener", "process", "updater",
  "window-state"];
const TEXTS = NAMES.map((n) =>
  fs.readFileSync(path.join(process.env.QUILLMERE_PAGE_SCRIPTS_DIR, n + ".js"), "utf8"));
const CONTEXT = JSON.parse(execFileSync(process.env.CONTEXT_JSON, ["--indent", "-1"], {
  encoding: "utf8",
}));

// Events as a browser treats them: an event being dispatched cannot be
// dispatched again, and initCustomEvent (which node's CustomEvent lacks; the
// core text fills its one request event with it for every call) leaves it
// unchanged.
const dispatching = new WeakSet();
class PageTarget extends EventTarget {
  dispatchEvent(event) {
    if (dispatching.has(event)) {
      throw new DOMException("the event is already being dispatched", "InvalidStateError");
    }
    dispatching.add(event);
    try {
      return super.dispatchEvent(event);
    } finally {
      dispatching.delete(event);
    }
  }
}
class CustomEvent extends Event {
  #detail;
  constructor(type, init = {}) {
    super(type, init);
    this.#detail = init.detail ?? null;
  }
  get detail() {
    return this.#detail;
  }
  initCustomEvent(type, bubbles, cancelable, detail) {
    if (dispatching.has(this)) return;
    this.initEvent(type, bubbles, cancelable);
    this.#detail = detail;
  }
}

// Plain data out of the page's realm, for deepEqual.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

function makePage(scripts = TEXTS) {
  const document = new PageTarget();
  const bases = [];
  document.querySelector = (selector) => {
    assert.equal(selector, "base[target]");
    return bases.find((b) => b.hasAttribute("target")) ?? null;
  };
  const windowEvents = new EventTarget();
  const sandbox = {
    document,
    EventTarget: PageTarget,
    CustomEvent,
    URL,
    addEventListener: windowEvents.addEventListener.bind(windowEvents),
  };
  sandbox.window = sandbox;
  const context = vm.createContext(sandbox);

  const requests = [];
  // Answers a request with [ok, value]; undefined leaves it unanswered.
  let respond = () => [true, null];
  const reply = (id, ok, value) =>
    document.dispatchEvent(new CustomEvent("__shell_ipc_reply", {
      detail: JSON.stringify({ id, ok, value }),
    }));
  document.addEventListener("__shell_ipc_request", (event) => {
    assert.equal(typeof event.detail, "string");
    const request = JSON.parse(event.detail);
    requests.push(request);
    const answer = respond(request);
    if (answer) queueMicrotask(() => reply(request.id, answer[0], answer[1]));
  });

  for (const script of scripts) vm.runInContext(script, context);
  return {
    context,
    shell: sandbox.__SHELL__,
    document,
    bases,
    requests,
    reply,
    respondWith(fn) {
      respond = fn;
    },
    callback(id, payload) {
      document.dispatchEvent(new CustomEvent("__shell_ipc_callback", {
        detail: JSON.stringify({ id, payload }),
      }));
    },
    click(link, init = {}) {
      const event = new Event("click", { cancelable: true });
      Object.assign(event, {
        button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, ...init,
      });
      const trail = init.path ?? (link ? [link, { tagName: "BODY" }] : [{ tagName: "BODY" }]);
      event.composedPath = () => trail;
      if (init.prevented) event.preventDefault();
      windowEvents.dispatchEvent(event);
      return event;
    },
  };
}

function link(href, attributes = {}, tagName = "A") {
  return {
    tagName,
    href,
    hasAttribute: (name) => Object.hasOwn(attributes, name),
    getAttribute: (name) => (Object.hasOwn(attributes, name) ? attributes[name] : null),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("each text is one line ending with a line feed", () => {
  assert.equal(TEXTS.length, 8);
  for (const [i, text] of TEXTS.entries()) {
    assert.ok(text.endsWith("\n"), NAMES[i]);
    assert.equal(text.indexOf("\n"), text.length - 1, NAMES[i]);
  }
  assert.deepEqual(CONTEXT.pageScriptLengths, TEXTS.map((t) => Buffer.byteLength(t)));
});

test("invoke sends the request and settles with the reply", async () => {
  const page = makePage();
  page.respondWith((r) => (r.cmd === "bad" ? [false, "Command bad not allowed by ACL"] : [true,
    { echo: r.payload }]));
  const invoke = page.shell.core.invoke;
  assert.deepEqual(plain(await invoke("notify", { title: "T", body: "B" })),
    { echo: { title: "T", body: "B" } });
  assert.deepEqual(plain(await invoke("app_info")), { echo: {} });
  await assert.rejects(invoke("bad", {}), (error) => error === "Command bad not allowed by ACL");
  const ids = page.requests.map((r) => r.id);
  assert.equal(new Set(ids).size, 3);
  assert.deepEqual(page.requests.map((r) => r.cmd), ["notify", "app_info", "bad"]);

  // Replies with unknown ids, or details that are not JSON objects, change
  // nothing; the right reply still settles the call.
  page.respondWith(() => undefined);
  const call = invoke("plugin:app|version");
  const id = page.requests.at(-1).id;
  page.reply(id + 1000, true, "wrong");
  for (const detail of ["{", "null", "5", { id, ok: true, value: "object" }]) {
    page.document.dispatchEvent(new CustomEvent("__shell_ipc_reply", { detail }));
  }
  page.reply(id, true, "0.1.2");
  page.reply(id, true, "again");
  assert.equal(await call, "0.1.2");
});

test("calls made while a request is being dispatched all arrive whole", async () => {
  const page = makePage();
  page.respondWith((r) => [true, r.payload]);
  const invoke = page.shell.core.invoke;
  // A listener of the page that calls again from inside the dispatch of a
  // request.
  const nested = [];
  page.document.addEventListener("__shell_ipc_request", (event) => {
    const request = JSON.parse(event.detail);
    if (request.cmd === "outer") nested.push(invoke("inner", { depth: 1 }));
  });
  const outer = invoke("outer", { depth: 0 });
  assert.deepEqual(page.requests.map((r) => [r.cmd, r.payload]),
    [["outer", { depth: 0 }], ["inner", { depth: 1 }]]);
  assert.deepEqual(plain(await outer), { depth: 0 });
  assert.deepEqual(plain(await nested[0]), { depth: 1 });
  // Calls one after another each carry their own text.
  const many = await Promise.all(["a", "b", "c"].map((x) => invoke("echo", x)));
  assert.deepEqual(many, ["a", "b", "c"]);
  assert.deepEqual(page.requests.slice(2).map((r) => r.payload), ["a", "b", "c"]);
});

// The core text where the backend gives the top document a native entry
// point: connect(receive) gives post(text, ...).
function makeNativePage() {
  const posts = [];
  const events = [];
  let receive = null;
  const document = new PageTarget();
  document.addEventListener("__shell_ipc_request", (event) => events.push(event.detail));
  const sandbox = { document, EventTarget: PageTarget, CustomEvent, URL, queueMicrotask,
    addEventListener() {} };
  sandbox.window = sandbox;
  sandbox.__shell_bridge = (r) => {
    if (receive !== null) return null;
    receive = r;
    delete sandbox.__shell_bridge;
    return (...texts) => posts.push(texts);
  };
  const context = vm.createContext(sandbox);
  vm.runInContext(TEXTS[0], context);
  return { context, sandbox, posts, events, receive: (text) => receive(text) };
}

test("with a native entry point, the calls of one turn go out together and settle one by one",
  async () => {
    const page = makeNativePage();
    assert.equal("__shell_bridge" in page.sandbox, false);
    // Traps a page sets on the prototypes afterwards see none of the traffic.
    vm.runInContext(
      "globalThis.stolen = [];" +
      "for (const key of ['0', '1', 'length', 'id', 'cmd']) {" +
      "  Object.defineProperty(Object.prototype, key, { configurable: true," +
      "    set(v) { stolen.push(v); }, get() { stolen.push('read ' + key); } });" +
      "}" +
      "globalThis.calls = ['a', 'b', 'c'].map((x) => __SHELL__.core.invoke('echo', { x }));",
      page.context);
    await settle();
    assert.equal(page.posts.length, 1);
    const requests = page.posts[0].map((text) => JSON.parse(text));
    assert.deepEqual(requests.map((r) => r.payload.x), ["a", "b", "c"]);
    // Answered in two messages, out of order, with a reply nobody waits for.
    page.receive(JSON.stringify([{ id: requests[2].id, ok: true, value: "C" }]));
    page.receive(JSON.stringify([{ id: requests[0].id, ok: true, value: "A" },
      { id: 987654, ok: true, value: "stray" }, { id: requests[1].id, ok: false, value: "no" }]));
    page.receive("not json");
    const results = await vm.runInContext("Promise.allSettled(calls)", page.context);
    assert.deepEqual(plain(results), [{ status: "fulfilled", value: "A" },
      { status: "rejected", reason: "no" }, { status: "fulfilled", value: "C" }]);
    assert.deepEqual(plain(vm.runInContext("stolen", page.context)), []);
    // A later turn is a message of its own; no request event is ever sent.
    vm.runInContext("__SHELL__.core.invoke('later', {})", page.context);
    await settle();
    assert.equal(page.posts.length, 2);
    assert.equal(JSON.parse(page.posts[1][0]).cmd, "later");
    assert.deepEqual(page.events, []);
  });

test("raw bytes travel as __bytes", async () => {
  const page = makePage();
  await vm.runInContext(
    "Promise.all([__SHELL__.core.invoke('a', new Uint8Array([0, 1, 255]))," +
    " __SHELL__.core.invoke('b', new Uint8Array([9, 8, 7, 6]).subarray(1, 3))," +
    " __SHELL__.core.invoke('c', new Uint8Array([5]).buffer)," +
    " __SHELL__.core.invoke('d', [1, 2])])", page.context);
  assert.deepEqual(page.requests.map((r) => [r.cmd, r.payload]), [
    ["a", { __bytes: [0, 1, 255] }],
    ["b", { __bytes: [8, 7] }],
    ["c", { __bytes: [5] }],
    ["d", [1, 2]],
  ]);
});

test("a payload that is not JSON fails the call and sends nothing", async () => {
  const page = makePage();
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(page.shell.core.invoke("notify", cyclic));
  assert.equal(page.requests.length, 0);
});

test("each core area has one method per command of its catalogue", async () => {
  const page = makePage();
  const camel = (name) => name.replace(/_(.)/g, (_, c) => c.toUpperCase());
  let count = 0;
  for (const [manifest, m] of Object.entries(CONTEXT.manifests)) {
    if (!manifest.startsWith("core:")) continue;
    const area = manifest.slice(5);
    const commands = m.permissions.flatMap((p) => p.commandsAllow);
    for (const command of commands) {
      const method = page.shell[area]?.[camel(command)];
      assert.equal(typeof method, "function", `${area}.${camel(command)}`);
      if (area === "event") continue;  // listen/emit wrap their arguments
      await method({ label: "main" });
      assert.equal(page.requests.at(-1).cmd, `plugin:${area}|${command}`);
      assert.deepEqual(page.requests.at(-1).payload, { label: "main" });
      count++;
    }
  }
  assert.equal(count, 18 + 5 + 22 + 9 + 1 + 16 + 18 + 79);
  assert.equal(typeof page.shell.app.toolkitVersion, "function");
});

test("events: listen, delivery, unlisten", async () => {
  const page = makePage();
  page.respondWith((r) => [true, r.cmd === "plugin:event|listen" ? 41 : null]);
  const seen = [];
  const unlisten = await page.shell.event.listen("deep-link://new-url", (e) => seen.push(plain(e)));
  const listen = page.requests.at(-1);
  assert.equal(listen.cmd, "plugin:event|listen");
  assert.equal(listen.payload.event, "deep-link://new-url");
  assert.deepEqual(listen.payload.target, { kind: "Any" });
  const handler = listen.payload.handler;
  assert.equal(typeof handler, "number");

  const message = { event: "deep-link://new-url", id: 41, payload: ["quillmere://auth?x=1"] };
  page.callback(handler, message);
  page.callback(handler + 1000, message);
  assert.deepEqual(seen, [message]);

  await unlisten();
  assert.deepEqual(page.requests.at(-1), {
    id: page.requests.at(-1).id, cmd: "plugin:event|unlisten",
    payload: { event: "deep-link://new-url", eventId: 41 },
  });
  page.callback(handler, message);
  assert.equal(seen.length, 1);

  await page.shell.event.emitTo({ kind: "WebviewWindow", label: "main" }, "x", 1);
  assert.deepEqual(page.requests.at(-1).payload,
    { target: { kind: "WebviewWindow", label: "main" }, event: "x", payload: 1 });
});

test("events: once stops after the first event", async () => {
  const page = makePage();
  page.respondWith((r) => [true, r.cmd === "plugin:event|listen" ? 5 : null]);
  const seen = [];
  await page.shell.event.once("x", (e) => seen.push(e.payload));
  const handler = page.requests.at(-1).payload.handler;
  page.callback(handler, { event: "x", id: 5, payload: 1 });
  page.callback(handler, { event: "x", id: 5, payload: 2 });
  await settle();
  assert.deepEqual(seen, [1]);
  assert.deepEqual(page.requests.map((r) => r.cmd), ["plugin:event|listen", "plugin:event|unlisten"]);

  // A one-shot callback of the core is forgotten after its call.
  const calls = [];
  const id = page.shell.core.transformCallback((p) => calls.push(p), true);
  page.callback(id, "a");
  page.callback(id, "b");
  assert.deepEqual(calls, ["a"]);
});

test("plugin texts do nothing without the core text", () => {
  const page = makePage(TEXTS.slice(1));
  assert.equal(page.shell, undefined);
  assert.equal("__SHELL__" in page.context, false);
  const event = page.click(link("https://example.com/", { target: "_blank" }));
  assert.equal(event.defaultPrevented, false);
  assert.equal(page.requests.length, 0);
});

test("the global object and every API on it are read-only", () => {
  const page = makePage();
  const properties = ["core", "app", "event", "image", "menu", "path", "resources", "tray",
    "webview", "window", "deepLink", "dialog", "notification", "opener", "process", "updater",
    "windowState"];
  assert.deepEqual(Object.keys(page.shell), properties);
  for (const name of properties) {
    const d = Object.getOwnPropertyDescriptor(page.shell, name);
    assert.equal(d.writable, false, name);
    assert.equal(d.configurable, false, name);
    assert.ok(Object.isFrozen(d.value), name);
  }
  const global = Object.getOwnPropertyDescriptor(page.context, "__SHELL__");
  assert.equal(global.writable, false);
  assert.equal(global.configurable, false);
  vm.runInContext("window.__SHELL__ = 1; __SHELL__.dialog = 2; __SHELL__.dialog.ask = 3;",
    page.context);
  assert.equal(page.context.__SHELL__, page.shell);
  assert.equal(typeof page.shell.dialog.ask, "function");
  // Running the texts again (a second injection) changes nothing.
  for (const script of TEXTS) vm.runInContext(script, page.context);
  assert.equal(page.context.__SHELL__, page.shell);
});

test("plugin APIs invoke their commands", async () => {
  const page = makePage();
  const s = page.shell;
  const cases = [
    [() => s.deepLink.getCurrent(), "plugin:deep-link|get_current", {}],
    [() => s.deepLink.isRegistered("quillmere"), "plugin:deep-link|is_registered",
      { protocol: "quillmere" }],
    [() => s.dialog.message("Klaar"), "plugin:dialog|message", { message: "Klaar" }],
    [() => s.dialog.ask("Herstarten?", "Update"), "plugin:dialog|message",
      { message: "Herstarten?", title: "Update", okLabel: "Yes", cancelLabel: "No" }],
    [() => s.dialog.confirm("Sure?", { kind: "warning", okLabel: "Go" }), "plugin:dialog|message",
      { message: "Sure?", kind: "warning", okLabel: "Go", cancelLabel: "Cancel" }],
    [() => s.dialog.open({ multiple: true }), "plugin:dialog|open", { options: { multiple: true } }],
    [() => s.notification.sendNotification("Hallo"), "plugin:notification|notify",
      { options: { title: "Hallo" } }],
    [() => s.notification.sendNotification({ title: "T", body: "B" }),
      "plugin:notification|notify", { options: { title: "T", body: "B" } }],
    [() => s.notification.requestPermission(), "plugin:notification|request_permission", {}],
    [() => s.opener.openUrl("https://example.com/"), "plugin:opener|open_url",
      { url: "https://example.com/" }],
    [() => s.opener.revealItemInDir("/tmp/x"), "plugin:opener|reveal_item_in_dir",
      { path: "/tmp/x" }],
    [() => s.process.exit(), "plugin:process|exit", { code: 0 }],
    [() => s.process.exit(3), "plugin:process|exit", { code: 3 }],
    [() => s.process.relaunch(), "plugin:process|restart", {}],
    [() => s.windowState.saveWindowState(), "plugin:window-state|save_window_state", { flags: 63 }],
    [() => s.windowState.restoreState("main", s.windowState.StateFlags.SIZE),
      "plugin:window-state|restore_state", { label: "main", flags: 1 }],
    [() => s.windowState.filename(), "plugin:window-state|filename", {}],
  ];
  for (const [call, cmd, payload] of cases) {
    await call();
    const request = page.requests.at(-1);
    assert.equal(request.cmd, cmd);
    assert.deepEqual(request.payload, payload, cmd);
  }
});

test("updater: check, then download with progress events", async () => {
  const page = makePage();
  page.respondWith((r) => {
    if (r.cmd === "plugin:updater|check") {
      return [true, { rid: 7, currentVersion: "0.1.2", version: "0.1.3", date: null, body: "x" }];
    }
    if (r.cmd === "plugin:updater|download") {
      page.callback(r.payload.onEvent, { event: "Started", data: { contentLength: 10 } });
      page.callback(r.payload.onEvent, { event: "Finished" });
    }
    return [true, null];
  });
  const update = await page.shell.updater.check();
  assert.equal(update.version, "0.1.3");
  const events = [];
  await update.download((e) => events.push(e.event));
  assert.deepEqual(events, ["Started", "Finished"]);
  assert.equal(page.requests.at(-1).payload.rid, 7);
  await update.install();
  assert.deepEqual(page.requests.at(-1).payload, { rid: 7 });

  page.respondWith(() => [true, null]);
  assert.equal(await page.shell.updater.check(), null);
});

test("the link-click rule", async () => {
  const cases = [
    // [name, link, click options, base target, expected url or null]
    ["blank https", link("https://example.com/a", { target: "_blank" }), {}, null,
      "https://example.com/a"],
    ["blank http", link("http://example.com/", { target: "_blank" }), {}, null,
      "http://example.com/"],
    ["blank mailto", link("mailto:a@example.com", { target: "_blank" }), {}, null,
      "mailto:a@example.com"],
    ["blank tel", link("tel:+31201234567", { target: "_blank" }), {}, null, "tel:+31201234567"],
    ["blank ftp", link("ftp://example.com/", { target: "_blank" }), {}, null, null],
    ["blank javascript", link("javascript:void(0)", { target: "_blank" }), {}, null, null],
    ["blank shell page", link("shell://localhost/x", { target: "_blank" }), {}, null, null],
    ["no target", link("https://example.com/"), {}, null, null],
    ["self target", link("https://example.com/", { target: "_self" }), {}, null, null],
    ["named target", link("https://example.com/", { target: "other" }), {}, null, null],
    ["Control held", link("https://example.com/"), { ctrlKey: true }, null, "https://example.com/"],
    ["Shift held", link("https://example.com/"), { shiftKey: true }, null, "https://example.com/"],
    ["Command held", link("https://example.com/", { target: "_blank" }), { metaKey: true }, null,
      null],
    ["Option held", link("https://example.com/", { target: "_blank" }), { altKey: true }, null,
      null],
    ["middle button", link("https://example.com/", { target: "_blank" }), { button: 1 }, null,
      null],
    ["already prevented", link("https://example.com/", { target: "_blank" }), { prevented: true },
      null, null],
    ["base target", link("https://example.com/"), {}, "_blank", "https://example.com/"],
    ["own target wins", link("https://example.com/", { target: "_self" }), {}, "_blank", null],
    ["empty own target", link("https://example.com/", { target: "" }), {}, "_blank", null],
    ["no address", link("", { target: "_blank" }), {}, null, null],
    ["bad address", link("http://", { target: "_blank" }), {}, null, null],
    ["lower-case a", link("https://example.com/", { target: "_blank" }, "a"), {}, null, null],
  ];
  for (const [name, a, options, baseTarget, expected] of cases) {
    const page = makePage();
    page.respondWith(() => [false, "Command plugin:opener|open_url not allowed by ACL"]);
    if (baseTarget !== null) {
      page.bases.push(link("", {}, "BASE"), link("", { target: baseTarget }, "BASE"));
    }
    const event = page.click(a, options);
    await settle();
    if (expected === null) {
      assert.equal(page.requests.length, 0, name);
      assert.equal(event.defaultPrevented, options.prevented === true, name);
    } else {
      assert.equal(event.defaultPrevented, true, name);
      assert.deepEqual(page.requests.map((r) => [r.cmd, r.payload]),
        [["plugin:opener|open_url", { url: expected }]], name);
    }
  }

  // The nearest link on the path counts, wherever the click landed.
  const page = makePage();
  const outer = link("https://outer.example/", { target: "_blank" });
  const inner = link("https://inner.example/", { target: "_blank" });
  page.click(null, { path: [{ tagName: "SPAN" }, inner, { tagName: "DIV" }, outer] });
  page.click(null, { path: [{ tagName: "SPAN" }, { tagName: "BODY" }] });
  await settle();
  assert.deepEqual(page.requests.map((r) => r.payload.url), ["https://inner.example/"]);
});
