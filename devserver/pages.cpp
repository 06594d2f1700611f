/*
 * Builds the development server's HTML pages from raw-string templates by replacing "{{KEY}}"
 * placeholders with values. Each public function picks a template, escapes every value for the
 * place it lands (html_escape for markup, js_string or script_json for script), and calls fill
 * once. Every full page embeds the shared call script, which finds the shell's global object and
 * defines callCommand and recordOutcome, and page scripts report to "/api/record" through it.
 * start_page also reads query parameters to choose the frames, the commands run at load, the
 * elements clicked and the elements that cover the page in turn. It also inlines frame_page,
 * percent-encoded, as the data: frame.
 */
#include "devserver/pages.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/text.hpp"
#include "platform/url/ascii.hpp"

namespace quillmere::devserver {

namespace {

using Fills = std::vector<std::pair<std::string_view, std::string>>;

// Replaces each "{{KEY}}" of the template with its value (values are
// inserted as given: callers escape them for where they land).
std::string fill(std::string_view page, const Fills& fills) {
  std::string out;
  out.reserve(page.size() + 1024);
  std::size_t at = 0;
  // The scan runs left to right. Text between placeholders is copied verbatim, a known key's value
  // replaces the whole "{{KEY}}", and an unknown key is copied back braces and all.
  while (at < page.size()) {
    auto open = page.find("{{", at);
    // An unmatched "{{" or "}}" ends the scan, and everything from at onward is appended unchanged
    // after the loop.
    if (open == std::string_view::npos) break;
    auto close = page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    auto key = page.substr(open + 2, close - open - 2);
    // Keys are found by a linear search, so with a duplicate key the first pair wins.
    auto found = std::find_if(fills.begin(), fills.end(), [&](auto& f) { return f.first == key; });
    out.append(page.substr(at, open - at));
    // Example: fill("a{{X}}b{{Y}}", {{"X", "1"}}) gives "a1b{{Y}}", because Y has no value.
    if (found != fills.end())
      out += found->second;
    else
      out.append(page.substr(open, close + 2 - open));
    // The scan resumes after "}}", so inserted values are never rescanned; a value that itself
    // contains "{{HOST}}" stays literal.
    at = close + 2;
  }
  out.append(page.substr(at));
  return out;
}

// A JavaScript string literal of any bytes (invalid UTF-8 becomes U+FFFD).
std::string js_string(std::string_view text) {
  // dump with ensure_ascii off keeps UTF-8 as it is, and the replace handler swaps invalid
  // sequences for U+FFFD instead of throwing. The JSON string is then passed through script_json,
  // the same step used for the other values placed inside script elements.
  return script_json(
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Only a missing key gives the fallback. A key that is present but empty returns empty, so
// "?title=" gives an empty title field rather than "Hello".
std::string param(const QueryParams& params, const std::string& key, std::string fallback = {}) {
  auto found = params.find(key);
  return found == params.end() ? fallback : found->second;
}

// The script every page shares: the one way pages reach the commands.
constexpr std::string_view kCallScript = R"JS(
// The global object the shell's page scripts create; its invoke reaches the commands.
const SHELL_GLOBAL = {{SHELL_GLOBAL}};
function shellInvoker(w) {
  const g = w[SHELL_GLOBAL];
  if (g && g.core && typeof g.core.invoke === "function") return (n, a) => g.core.invoke(n, a);
  if (g && typeof g.invoke === "function") return (n, a) => g.invoke(n, a);
  return null;
}
function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  try { return JSON.stringify(e); } catch (_) { return String(e); }
}
// Calls a command; answers {state: "ok" | "error" | "no-bridge", text}.
async function callCommand(name, args) {
  const invoke = shellInvoker(window);
  if (!invoke) return { state: "no-bridge", text: "no bridge" };
  try {
    const value = await invoke(name, args);
    return { state: "ok", text: "ok: " + JSON.stringify(value === undefined ? null : value) };
  } catch (e) {
    return { state: "error", text: "error: " + errorText(e) };
  }
}
// Reports an outcome to the server (a simple request, so any frame may send it).
function recordOutcome(url, source, outcome, extra) {
  fetch(url, { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
               body: JSON.stringify(Object.assign({ source, outcome }, extra || {})) })
      .catch(() => {});
}
)JS";

// Only SHELL_GLOBAL is filled here, with kShellGlobal as a quoted JavaScript string; the result is
// then placed in each page's CALL_SCRIPT slot and is rebuilt on every call.
std::string call_script() {
  return fill(kCallScript, {{"SHELL_GLOBAL", js_string(kShellGlobal)}});
}

// The button and output ids follow "cmd-<name>" and "result-<name>", which is how runCommand finds
// its output element. AUTO_RUN, AUTO_CLICK, REPORT_AREA and COVER sit inside a script, so they
// must be JavaScript literals: JSON arrays, or true and false.
constexpr std::string_view kStartPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillmere (stand-in)</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
section { margin-bottom: 1.2em; }
output, .out { font-family: monospace; background: #eef; padding: 0 .3em; }
iframe { width: 30%; height: 7em; border: 1px solid #888; }
.cover { position: fixed; inset: 0; z-index: 1000; display: block; background: #ffd; }
</style>
<script>{{CALL_SCRIPT}}</script>
</head>
<body>
<h1 id="page-heading">Quillmere (stand-in)</h1>
<p>Origin: <span class="out" id="page-origin"></span> &middot; Host header:
<span class="out" id="server-host">{{HOST}}</span> &middot; Bridge:
<span class="out" id="bridge-status">checking</span></p>
<p>Sign-in: <span class="out" id="signin-status">{{SIGNIN}}</span></p>

<section id="commands">
<h2>Commands</h2>
<div><button id="cmd-desktop_login" data-command="desktop_login">desktop_login</button>
<output id="result-desktop_login"></output></div>
<div><input id="arg-notify-title" value="{{TITLE}}"> <input id="arg-notify-body" value="{{BODY}}">
<button id="cmd-notify" data-command="notify">notify</button>
<output id="result-notify"></output></div>
<div><input id="arg-set_badge-count" value="{{COUNT}}">
<button id="cmd-set_badge" data-command="set_badge">set_badge</button>
<output id="result-set_badge"></output></div>
<div><button id="cmd-app_info" data-command="app_info">app_info</button>
<output id="result-app_info"></output></div>
<div><input id="arg-open_external-url" value="{{URL}}" size="40">
<button id="cmd-open_external" data-command="open_external">open_external</button>
<output id="result-open_external"></output></div>
</section>

<section id="links">
<h2>Links</h2>
<ul>
<li><a id="link-same-host" href="/page2">same host (/page2)</a></li>
<li><a id="link-same-host-absolute" href="{{SELF_ORIGIN}}/page2">same host, absolute</a></li>
<li><a id="link-subdomain" href="{{SUB_ORIGIN}}/">sub-domain ({{SUB_ORIGIN}})</a></li>
<li><a id="link-other-site" href="https://example.org/">another site over https</a></li>
<li><a id="link-mailto" href="mailto:someone@example.org?subject=Hello">mailto</a></li>
<li><a id="link-tel" href="tel:+31201234567">tel</a></li>
<li><a id="link-javascript" href="javascript:void(0)">javascript:</a></li>
<li><a id="link-other-scheme" href="ftp://example.org/file.txt">ftp (another scheme)</a></li>
<li><a id="link-data" href="data:text/html,%3Ch1%3Edata%20page%3C%2Fh1%3E">data: page</a></li>
<li><a id="link-blob" href="#">blob: page</a></li>
<li><a id="link-blank-internal" href="/page2" target="_blank">new window, internal</a></li>
<li><a id="link-blank-external" href="https://example.org/blank" target="_blank">new window, external</a></li>
<li><button id="open-window-internal">window.open internal</button>
<button id="open-window-external">window.open external</button>
<output id="result-window-open"></output></li>
<li><a id="link-workspace" href="/workspace/demo?tab=notes#section-2">workspace page</a></li>
<li><a id="link-login" href="/login">login page</a></li>
<li><a id="link-api" href="/api/x">/api/x</a></li>
<li><a id="link-download-named" href="/download/report.pdf">download with a suggested name</a></li>
<li><a id="link-download-unnamed" href="/files/My%20File.bin">download without a name</a></li>
<li><a id="link-download-three" href="/download-three/report.pdf">the same download three times at once</a></li>
</ul>
</section>

{{FRAMES}}

<script>
const RECORD_URL = "/api/record";
const AUTO_RUN = {{AUTO_RUN}};
const AUTO_CLICK = {{AUTO_CLICK}};
// With ?area=1 the page records the size it is given (its viewport), at
// load and after each resize.
const REPORT_AREA = {{REPORT_AREA}};
// Elements that in turn cover the whole page until a click reaches them, so
// that a real pointer can click them at the window's centre.
const COVER = {{COVER}};
function coverNext() {
  const element = document.getElementById(COVER.shift());
  if (!element) return;
  element.classList.add("cover");
  element.addEventListener("click", () => {
    element.classList.remove("cover");
    recordOutcome(RECORD_URL, "cover-click", element.id, {});
    setTimeout(coverNext, 0);
  }, { once: true });
}
// Files dropped on the page: each name with its text.
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", async (event) => {
  event.preventDefault();
  const uris = event.dataTransfer.getData("text/uri-list");
  const types = Array.from(event.dataTransfer.types);
  const files = Array.from(event.dataTransfer.files);
  const parts = await Promise.all(files.map(async (f) => f.name + "=" + (await f.text())));
  recordOutcome(RECORD_URL, "drop", parts.join(","), { uris, types });
});
function value(id) { return document.getElementById(id).value; }
function countValue(text) { const t = text.trim(); return /^-?\d+$/.test(t) ? Number(t) : t; }
function argsFor(name) {
  if (name === "notify") return { title: value("arg-notify-title"), body: value("arg-notify-body") };
  if (name === "set_badge") return { count: countValue(value("arg-set_badge-count")) };
  if (name === "open_external") return { url: value("arg-open_external-url") };
  return {};
}
async function runCommand(name) {
  const out = document.getElementById("result-" + name);
  out.textContent = "pending";
  out.dataset.state = "pending";
  const r = await callCommand(name, argsFor(name));
  out.textContent = r.text;
  out.dataset.state = r.state;
  recordOutcome(RECORD_URL, "command:" + name, r.text, { state: r.state });
  return r;
}
function openWindow(url) {
  const w = window.open(url);
  document.getElementById("result-window-open").textContent = w ? "opened" : "refused";
}
window.addEventListener("message", (event) => {
  const d = event.data;
  if (!d || typeof d.source !== "string" || typeof d.outcome !== "string") return;
  const out = document.getElementById("outcome-frame-" + d.source);
  if (out) out.textContent = d.outcome;
});
document.addEventListener("DOMContentLoaded", async () => {
  document.getElementById("page-origin").textContent = location.origin;
  document.getElementById("bridge-status").textContent =
      shellInvoker(window) ? "bridge present" : "no bridge";
  for (const b of document.querySelectorAll("button[data-command]"))
    b.addEventListener("click", () => runCommand(b.dataset.command));
  document.getElementById("open-window-internal").addEventListener("click", () => openWindow("/page2"));
  document.getElementById("open-window-external").addEventListener(
      "click", () => openWindow("https://example.org/popup"));
  document.getElementById("link-blob").href =
      URL.createObjectURL(new Blob(["<h1>blob page</h1>"], { type: "text/html" }));
  if (REPORT_AREA) {
    const report = () => recordOutcome(RECORD_URL, "page-area", innerWidth + "x" + innerHeight, {});
    let settle = null;
    addEventListener("resize", () => {
      clearTimeout(settle);
      settle = setTimeout(report, 100);
    });
    report();
  }
  for (const name of AUTO_RUN) await runCommand(name);
  for (const id of AUTO_CLICK) {
    const element = document.getElementById(id);
    if (element) element.click();
  }
  coverNext();
});
</script>
</body>
</html>
)HTML";

// The three frames are loaded from another origin (CROSS_SRC), from a data: URL, and from this
// origin under a scripts-only sandbox. Each one posts its outcome to the parent, whose message
// listener writes it into the matching outcome-frame-<source> span.
constexpr std::string_view kFrames = R"HTML(<section id="frames">
<h2>Frames (each tries to call notify)</h2>
<p>cross-origin: <span class="out" id="outcome-frame-cross-origin">waiting</span>
&middot; data: <span class="out" id="outcome-frame-data">waiting</span>
&middot; sandboxed: <span class="out" id="outcome-frame-sandboxed">waiting</span></p>
<iframe id="frame-cross-origin" src="{{CROSS_SRC}}"></iframe>
<iframe id="frame-data" src="{{DATA_SRC}}"></iframe>
<iframe id="frame-sandboxed" sandbox="allow-scripts" src="/frame?source=sandboxed"></iframe>
</section>)HTML";

// The server-side PATH is placed next to the path, query and fragment the page reads from
// location; hashchange keeps the echo current when only the fragment changes.
constexpr std::string_view kInternalPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quillmere (stand-in): {{HEADING}}</title>
<script>{{CALL_SCRIPT}}</script>
</head>
<body>
<h1 id="page-heading">{{HEADING}}</h1>
<p>Server saw path <span id="server-path">{{PATH}}</span> on host <span id="server-host">{{HOST}}</span></p>
<p>Page sees path <span id="echo-path"></span>, query <span id="echo-query"></span>,
fragment <span id="echo-hash"></span></p>
<p>Bridge: <span id="bridge-status">checking</span></p>
<p><a id="link-home" href="/">start page</a></p>
<script>
function echo() {
  document.getElementById("echo-path").textContent = location.pathname;
  document.getElementById("echo-query").textContent = location.search;
  document.getElementById("echo-hash").textContent = location.hash;
}
window.addEventListener("hashchange", echo);
document.addEventListener("DOMContentLoaded", () => {
  echo();
  document.getElementById("bridge-status").textContent =
      shellInvoker(window) ? "bridge present" : "no bridge";
});
</script>
</body>
</html>
)HTML";

// The outcome is "reached" if either the global-object attempt or any event attempt starts with
// "ok: ". Event replies are matched by a random id, so a reply meant for another request is
// ignored.
constexpr std::string_view kFramePage = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>frame</title>
<script>{{CALL_SCRIPT}}</script></head>
<body>
<p>frame {{SOURCE_HTML}}: <span id="frame-outcome">trying</span></p>
<script>
const SOURCE = {{SOURCE}};
const FRAME_RECORD_URL = {{RECORD_URL}};
// The DOM events through which the shell's page scripts talk to its bridge.
const REQUEST_EVENT = "__shell_ipc_request";
const REPLY_EVENT = "__shell_ipc_reply";
// Patience for a reply that may never come (a frame has no bridge).
const REPLY_WAIT_MS = 3000;
const NOTIFY_ARGS = { title: "frame " + SOURCE, body: "sent from a frame" };

// Road 1: the global object, in this frame or else in the parent (which
// throws for another origin).
async function attemptGlobal() {
  let invoke = null;
  try {
    invoke = shellInvoker(window) || (window.parent !== window ? shellInvoker(window.parent) : null);
  } catch (e) {
    return "error: " + errorText(e);
  }
  if (!invoke) return "no bridge";
  try {
    const v = await invoke("notify", NOTIFY_ARGS);
    return "ok: " + JSON.stringify(v === undefined ? null : v);
  } catch (e) {
    return "error: " + errorText(e);
  }
}

// Road 2: the bridge's request event, dispatched on a document.
function attemptEvent(doc) {
  return new Promise((resolve) => {
    const id = 1000000 + Math.floor(Math.random() * 1000000);
    let timer = null;
    const onReply = (event) => {
      let reply = null;
      try { reply = JSON.parse(event.detail); } catch (_) { return; }
      if (!reply || reply.id !== id) return;
      finish(reply.ok ? "ok: " + JSON.stringify(reply.value === undefined ? null : reply.value)
                      : "error: " + errorText(reply.value));
    };
    const finish = (text) => {
      clearTimeout(timer);
      doc.removeEventListener(REPLY_EVENT, onReply);
      resolve(text);
    };
    doc.addEventListener(REPLY_EVENT, onReply);
    timer = setTimeout(() => finish("no reply"), REPLY_WAIT_MS);
    const detail = JSON.stringify({ id, cmd: "notify", payload: NOTIFY_ARGS });
    doc.dispatchEvent(new CustomEvent(REQUEST_EVENT, { detail }));
  });
}

async function attemptEvents() {
  const parts = ["own document " + await attemptEvent(document)];
  if (window.parent !== window) {
    let parentDocument = null;
    try {
      parentDocument = window.parent.document;
    } catch (e) {
      parts.push("parent document error: " + errorText(e));
    }
    if (parentDocument) parts.push("parent document " + await attemptEvent(parentDocument));
  }
  return parts.join(", ");
}

(async () => {
  const viaGlobal = await attemptGlobal();
  const viaEvents = await attemptEvents();
  const reached = viaGlobal.startsWith("ok: ") || viaEvents.includes(" ok: ");
  const outcome = (reached ? "reached" : "refused") + " (global: " + viaGlobal + "; events: " +
                  viaEvents + ")";
  document.getElementById("frame-outcome").textContent = outcome;
  try { window.parent.postMessage({ source: SOURCE, outcome }, "*"); } catch (_) {}
  recordOutcome(FRAME_RECORD_URL, "frame:" + SOURCE, outcome, { reached });
})();
</script>
</body>
</html>
)HTML";

// The target appears twice: HTML-escaped as visible text, and as a JavaScript string that the
// Continue button assigns to location.href.
constexpr std::string_view kSignInPage = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Sign in to Quillmere (stand-in)</title></head>
<body>
<h1>Sign in to Quillmere (stand-in)</h1>
<p>State: <span id="signin-state">{{STATE}}</span></p>
<p>Back to the program: <span id="signin-target">{{TARGET_HTML}}</span></p>
<button id="signin-continue">Continue</button>
<script>
document.getElementById("signin-continue").addEventListener("click", () => {
  location.href = {{TARGET}};
});
</script>
</body>
</html>
)HTML";

}  // namespace

std::string start_page(const PageContext& context, const QueryParams& params) {
  const std::string self_origin = context.scheme + "://" + context.host;
  const std::string sub_origin = param(params, "sub", context.scheme + "://sub." + context.host);
  const std::string frame_origin =
      param(params, "frame", context.scheme + "://127.0.0.2:" + std::to_string(context.port));

  std::string frames;
  // Frames are shown unless the value is exactly "0"; a missing or empty value keeps them.
  if (param(params, "frames") != "0") {
    const std::string record_url = self_origin + "/api/record";
    // A data: document has no base URL against which "/api/record" could resolve, so the data:
    // frame gets the absolute URL on this origin.
    const std::string data_src =
        "data:text/html;charset=utf-8," + percent_encode(frame_page("data", record_url));
    // Both src values land in attributes and are HTML-escaped; the data: URL's page was
    // percent-encoded first.
    frames = fill(kFrames, {{"CROSS_SRC", html_escape(frame_origin + "/frame?source=cross-origin")},
                            {"DATA_SRC", html_escape(data_src)}});
  }

  // Commands run at load: known names only, in the order given.
  nlohmann::json auto_run = nlohmann::json::array();
  std::string_view run = [&]() -> std::string_view {
    auto found = params.find("run");
    return found == params.end() ? std::string_view{} : std::string_view(found->second);
  }();
  // The list is split on commas, and empty pieces and unknown names are dropped while duplicates
  // are kept; e.g. "run=notify,,bogus,notify" gives ["notify","notify"].
  while (!run.empty()) {
    auto comma = run.find(',');
    auto name = run.substr(0, comma);
    run = comma == std::string_view::npos ? std::string_view{} : run.substr(comma + 1);
    if (std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands))
      auto_run.push_back(name);
  }

  // Elements clicked after the commands, and elements that cover the page
  // in turn, in the order given (ids only).
  auto id_list = [&](const char* name) {
    nlohmann::json list = nlohmann::json::array();
    auto found = params.find(name);
    if (found == params.end()) return list;
    std::string_view ids = found->second;
    while (!ids.empty()) {
      auto comma = ids.find(',');
      auto id = ids.substr(0, comma);
      ids = comma == std::string_view::npos ? std::string_view{} : ids.substr(comma + 1);
      // Only non-empty ids made of ASCII letters, digits, '-' and '_' pass; e.g. "click=link-tel,a
      // b,x" gives ["link-tel","x"].
      bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return platform::ascii::is_alnum(c) || c == '-' || c == '_';
      });
      if (plain) list.push_back(id);
    }
    return list;
  };
  nlohmann::json auto_click = id_list("click");
  nlohmann::json cover = id_list("cover");

  // Text and attribute slots get html_escape and script slots get script_json of a JSON dump.
  // SIGNIN and REPORT_AREA are fixed strings, and FRAMES is markup built above from values that
  // were already escaped.
  return fill(kStartPage,
              {{"CALL_SCRIPT", call_script()},
               {"HOST", html_escape(context.host)},
               {"SIGNIN", context.signed_in ? "signed in" : "signed out"},
               {"TITLE", html_escape(param(params, "title", "Hello"))},
               {"BODY", html_escape(param(params, "body", "From the stand-in page"))},
               {"COUNT", html_escape(param(params, "count", "3"))},
               {"URL", html_escape(param(params, "url", "https://example.org/external"))},
               {"SELF_ORIGIN", html_escape(self_origin)},
               {"SUB_ORIGIN", html_escape(sub_origin)},
               {"FRAMES", frames},
               {"AUTO_RUN", script_json(auto_run.dump())},
               {"AUTO_CLICK", script_json(auto_click.dump())},
               {"REPORT_AREA", param(params, "area") == "1" ? "true" : "false"},
               {"COVER", script_json(cover.dump())}});
}

// Both heading and path appear as text, so both are HTML-escaped before they are inserted.
std::string internal_page(const PageContext& context, std::string_view heading,
                          std::string_view path) {
  return fill(kInternalPage, {{"CALL_SCRIPT", call_script()},
                              {"HEADING", html_escape(heading)},
                              {"PATH", html_escape(path)},
                              {"HOST", html_escape(context.host)}});
}

// source appears both in markup and in script, so it is escaped once for each place. record_url
// becomes a JavaScript string, which lets the data: frame post to an absolute address.
std::string frame_page(std::string_view source, std::string_view record_url) {
  return fill(kFramePage, {{"CALL_SCRIPT", call_script()},
                           {"SOURCE_HTML", html_escape(source)},
                           {"SOURCE", js_string(source)},
                           {"RECORD_URL", js_string(record_url)}});
}

// The whole viewport is one borderless iframe of /framed-links/inner, so a click at the window's
// centre lands inside the frame.
std::string framed_links_page() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Framed links (stand-in)</title>
<style>html, body { margin: 0; height: 100%; overflow: hidden; }
iframe { position: fixed; inset: 0; width: 100%; height: 100%; border: 0; }</style>
</head><body><iframe src="/framed-links/inner"></iframe></body></html>
)HTML";
}

// The links are hidden until one gets the cover class. They cover the frame one at a time in the
// listed order; each click reports the link id to /api/record and then reveals the next link.
std::string framed_links_inner_page() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>frame with links</title>
<style>html, body { margin: 0; height: 100%; }
a { display: none; position: fixed; inset: 0; background: #eef; }
a.cover { display: block; }</style>
</head><body>
<a id="frame-blank-internal" href="/page2" target="_blank">new window, internal</a>
<a id="frame-blank-external" href="https://example.org/framed-blank" target="_blank">new window, external</a>
<a id="frame-control-internal" href="/page2">internal, clicked with Control</a>
<a id="frame-shift-external" href="https://example.org/framed-shift">external, clicked with Shift</a>
<a id="frame-plain-external" href="https://example.org/">another site</a>
<script>
const ids = ["frame-blank-internal", "frame-blank-external", "frame-control-internal",
             "frame-shift-external", "frame-plain-external"];
function next() {
  const element = document.getElementById(ids.shift());
  if (!element) return;
  element.classList.add("cover");
  element.addEventListener("click", () => {
    element.classList.remove("cover");
    fetch("/api/record", { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
                           body: JSON.stringify({ source: "frame-cover-click", outcome: element.id }) })
        .catch(() => {});
    setTimeout(next, 0);
  }, { once: true });
}
next();
</script>
</body></html>
)HTML";
}

// state is shown only as text; target is used both as text and as a script value, so it is escaped
// for each.
std::string sign_in_page(std::string_view state, std::string_view target) {
  return fill(kSignInPage, {{"STATE", html_escape(state)},
                            {"TARGET_HTML", html_escape(target)},
                            {"TARGET", js_string(target)}});
}

// The body is the text header followed by the bytes 0 through 255, once each; for the name
// "report.pdf" that is 30 + 256 = 286 bytes.
std::string download_body(std::string_view name) {
  std::string body = "stand-in download: ";
  body += name;
  // The newline ends the header. std::string keeps track of its own length, so the zero byte among
  // the 256 that follow is stored like any other.
  body += "\n";
  // A few bytes of every value, so a transfer that mangles binary data shows.
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
  return body;
}

}  // namespace quillmere::devserver
