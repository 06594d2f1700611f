// The baseline of the backend benchmarks: the least a GTK program needs to
// show a page in a WebKitGTK web view, with one script-message handler that
// answers every message with the value it got.
//
//   bare_webkit URL [--bridge N [--mode MODE]]
//
// Prints "finished" on the first finished load; with --bridge, the page then
// makes N round trips through the handler and the program prints
// "rate <round trips per second>". The modes, each adding one piece of what
// a bridge does (the ablation that says where a bridge's time goes):
//   number    a number out and back (the bare limit)
//   untouched the request text a page command sends ({"id","cmd","payload"}
//             written by JSON.stringify) out, the handler's value back as it
//             came (native code never reads the text)
//   text      the same, the handler reading the text into native memory and
//             answering a string made from it (the fair baseline)
//   object    the old bridge's message shape: an object {origin, href,
//             request} posted, the request text back
//   world     the calls made by a script of an isolated world (top frame
//             only) that posts origin, line feed and text; the handler
//             answers the text after the origin line (isolation and the
//             origin stamp, without a hand-off between worlds)
//   handoff   as world, the page's call handed to the isolated world by a
//             DOM event and the reply handed back by one, the page's one
//             outstanding call settled without reading the reply
//   isolated  as handoff, the page keeping its calls by id in a Map and
//             reading each reply with JSON.parse (a bridge with no native
//             work)
//   reuse     as isolated, each side filling one event again for every
//             message (initCustomEvent) instead of making a new one
//   evaluate  as isolated, native code answering by evaluating a script in
//             the isolated world instead of through the reply object
//   large     as text, with a 64 KiB string argument
//   flight    as text, 1,000 calls in flight at once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/round_trips.hpp"

namespace {

int g_bridge_rounds = 0;
std::string g_mode = "number";
bool g_loaded = false;

bool in_world() {
  return g_mode == "world" || g_mode == "handoff" || g_mode == "isolated" || g_mode == "evaluate" ||
         g_mode == "reuse";
}

// Mode evaluate: the reply given by a script run in the isolated world.
void answer_by_script(WebKitWebView* view, const char* text) {
  // The text quoted as a JSON string, which is a script literal too. The
  // message's reply object is left unanswered (the engine answers it with
  // an error when it is freed; the isolated script ignores that).
  GString* script = g_string_new("reply(");
  JSCContext* scratch = jsc_context_new();
  JSCValue* quoted = jsc_value_new_string(scratch, text);
  char* json = jsc_value_to_json(quoted, 0);
  g_string_append(script, json);
  g_string_append(script, ")");
  webkit_web_view_evaluate_javascript(view, script->str, -1, "benchworld", nullptr, nullptr,
                                      nullptr, nullptr);
  g_free(json);
  g_object_unref(quoted);
  g_object_unref(scratch);
  g_string_free(script, TRUE);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer view) {
  if (jsc_value_is_string(value)) {
    // The final report: "rate X", after the origin line in mode isolated.
    char* text = jsc_value_to_string(value);
    const char* line = std::strchr(text, '\n');
    line = line != nullptr ? line + 1 : text;
    if (std::strncmp(line, "rate ", 5) == 0) {
      std::printf("%s\n", line);
      std::fflush(stdout);
    }
    if (g_mode == "evaluate") {
      answer_by_script(WEBKIT_WEB_VIEW(view), line);
      g_free(text);
      return TRUE;
    }
    if (line != text || g_mode != "untouched") {
      // The text read into native memory and a string of it answered (mode
      // isolated: without the origin line), the least a handler that reads
      // its requests does.
      JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), line);
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      g_free(text);
      return TRUE;
    }
    g_free(text);
  }
  if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "request")) {
    // The old message shape: the native side takes the request out of it.
    JSCValue* request = jsc_value_object_get_property(value, "request");
    webkit_script_message_reply_return_value(reply, request);
    g_object_unref(request);
    return TRUE;
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// The isolated world's script of modes handoff, isolated and evaluate: the
// request event's text posted with the origin, the reply dispatched as an
// event (by the script itself, or in mode evaluate by native code calling
// `reply`).
constexpr const char* kIsolated = R"JS(const reply = (() => {
  const handler = window.webkit.messageHandlers.bench;
  const doc = document;
  const loc = location;
  const shared = new CustomEvent('bench_reply');
  const reply = MODE !== 'reuse'
      ? (text) => doc.dispatchEvent(new CustomEvent('bench_reply', { detail: text }))
      : (text) => { shared.initCustomEvent('bench_reply', false, false, text); doc.dispatchEvent(shared); };
  const answered = MODE !== 'evaluate';
  doc.addEventListener('bench_request', (event) => {
    const sent = handler.postMessage(loc.origin + '\n' + event.detail);
    if (answered) sent.then(reply);
  });
  return reply;
})();)JS";

// How the page makes one call, per mode: `call(arg)` returns a promise.
std::string calls() {
  if (g_mode == "number") return "const call = (x) => h.postMessage(x);";
  if (g_mode == "world")
    return "let next = 1; const call = (x) => h.postMessage(location.origin + '\\n' +"
           " JSON.stringify({ id: next++, cmd: 'echo', payload: x }));";
  if (g_mode == "handoff")
    return "let next = 1; let waiter = null;"
           " document.addEventListener('bench_reply', (e) => waiter(e.detail));"
           " const call = (x) => new Promise((resolve) => { waiter = resolve;"
           " document.dispatchEvent(new CustomEvent('bench_request',"
           " { detail: JSON.stringify({ id: next++, cmd: 'echo', payload: x }) })); });"
           " const report = (text) => document.dispatchEvent(new CustomEvent('bench_request',"
           " { detail: text }));";
  if (g_mode == "object")
    return "let next = 1; const call = (x) => h.postMessage({ origin: location.origin, href: "
           "location.href, request: JSON.stringify({ id: next++, cmd: 'echo', payload: x }) });";
  if (g_mode == "reuse")
    return "let next = 1; const pending = new Map(); const ev = new CustomEvent('bench_request');"
           " document.addEventListener('bench_reply', (e) => { const r = JSON.parse(e.detail);"
           " const w = pending.get(r.id); pending.delete(r.id); w(r.payload); });"
           " const send = (t) => { ev.initCustomEvent('bench_request', false, false, t);"
           " document.dispatchEvent(ev); };"
           " const call = (x) => new Promise((resolve) => { const id = next++;"
           " pending.set(id, resolve); send(JSON.stringify({ id, cmd: 'echo', payload: x })); });"
           " const report = send;";
  if (g_mode == "isolated" || g_mode == "evaluate")
    return "let next = 1; const pending = new Map();"
           " document.addEventListener('bench_reply', (e) => { const r = JSON.parse(e.detail);"
           " const w = pending.get(r.id); pending.delete(r.id); w(r.payload); });"
           " const call = (x) => new Promise((resolve) => { const id = next++;"
           " pending.set(id, resolve); document.dispatchEvent(new CustomEvent('bench_request',"
           " { detail: JSON.stringify({ id, cmd: 'echo', payload: x }) })); });"
           " const report = (text) => document.dispatchEvent(new CustomEvent('bench_request',"
           " { detail: text }));";
  return "let next = 1; const call = (x) => h.postMessage(JSON.stringify({ id: next++, cmd: "
         "'echo', payload: x }));";
}

std::string call_function() {
  if (g_mode == "world" || !in_world())
    return "const report = (text) => h.postMessage(text); " + calls();
  return calls();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_loaded) return;
  g_loaded = true;
  std::printf("finished\n");
  std::fflush(stdout);
  if (g_bridge_rounds <= 0) return;
  std::string kind = g_mode == "large" ? "large" : g_mode == "flight" ? "flight" : "single";
  std::string script = bench::round_trip_script(
      "const h = window.webkit && window.webkit.messageHandlers.bench; " + call_function(),
      g_bridge_rounds, kind);
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1,
                                      g_mode == "world" ? "benchworld" : nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_webkit URL [--bridge N [--mode MODE]]\n");
    return 2;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bridge") == 0) g_bridge_rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mode") == 0) g_mode = argv[i + 1];
  }
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bool isolated = in_world();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, "bench", isolated ? "benchworld" : nullptr);
  if (isolated && g_mode != "world") {
    std::string source = kIsolated;
    for (auto at = source.find("MODE"); at != std::string::npos; at = source.find("MODE"))
      source.replace(at, 4, "'" + g_mode + "'");
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "benchworld", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                   view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
