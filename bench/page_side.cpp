// What one page command costs inside the page, with no process in between:
// the page script's invoke, its batching, and the reply settling the call.
// A stand-in for the native entry point answers each batch one microtask
// later. Compares the program's page script, the least a call needs
// (bench/minimal_page.hpp), and the same calls made with no page script
// around them (everything inline), so the page script's share of a round
// trip is told apart without the noise of inter-process wake-ups. Prints one JSON line per run
// with microseconds per call.
//
//   page_side [RUNS]     (needs a display: run it under tests/e2e/run-e2e)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/minimal_page.hpp"

namespace {

// The stand-in for the native side: reads the id from the request text
// after the origin line and answers with it as the value.
constexpr const char* kNative = R"JS(
  const native = (message) => {
    const text = message.slice(message.indexOf('\n') + 1);
    const id = /"id":(\d+)/.exec(text)[1];
    return Promise.resolve('{"id":' + id + ',"ok":true,"value":' + id + '}');
  };
)JS";

// The stand-in for the backend's native entry point, defined before the
// page script runs: connect(receive) gives post(text, ...), whose replies
// come back as one array a microtask later.
std::string stand_in_entry() {
  return std::string("(() => {") + kNative + R"JS(
  const loc = location;
  window.__shell_bridge = (receive) => {
    delete window.__shell_bridge;
    return (...texts) => {
      Promise.all(texts.map((text) => native(loc.origin + '\n' + text)))
          .then((replies) => receive('[' + replies.join(',') + ']'));
    };
  };
})();)JS";
}

// The same calls with no page script around them: stamped and answered inline.
std::string inline_calls() {
  return std::string("(() => {") + kNative + R"JS(
  let next = 1;
  const pending = new Map();
  const loc = location;
  const settle = (text) => {
    const reply = JSON.parse(text);
    const waiter = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
  };
  const invoke = (cmd, payload) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    native(loc.origin + '\n' + JSON.stringify({ id, cmd, payload })).then(settle);
  });
  window.__SHELL__ = { core: { invoke } };
})();)JS";
}

constexpr const char* kMeasure = R"JS(
  const invoke = window.__SHELL__.core.invoke;
  for (let i = 0; i < 2000; i++) await invoke('echo', i);
  const n = 30000;
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await invoke('echo', i);
  return (performance.now() - t0) * 1000 / n;
)JS";

struct Variant {
  const char* name;
  std::string page;
  bool entry;
};

std::vector<Variant> g_variants;
std::size_t g_current = 0;
int g_runs = 3;
std::string g_line;
WebKitWebView* g_view = nullptr;

void load_current() {
  const Variant& v = g_variants[g_current];
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(g_view);
  webkit_user_content_manager_remove_all_scripts(content);
  if (v.entry) {
    std::string source = stand_in_entry();
    WebKitUserScript* entry =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, entry);
    webkit_user_script_unref(entry);
  }
  WebKitUserScript* page =
      webkit_user_script_new(v.page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  webkit_web_view_load_html(g_view, "<!doctype html><title>page side</title>", "http://127.0.0.1/");
}

void on_measured(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "page_side: %s\n", error->message);
    g_error_free(error);
    std::exit(1);
  }
  char number[32];
  std::snprintf(number, sizeof number, "%.2f", jsc_value_to_double(value));
  g_object_unref(value);
  g_line += std::string(g_line.empty() ? "{" : ", ") + "\"" + g_variants[g_current].name +
            "\": " + number;
  if (++g_current < g_variants.size()) {
    load_current();
    return;
  }
  std::printf("%s}\n", g_line.c_str());
  std::fflush(stdout);
  g_line.clear();
  g_current = 0;
  if (--g_runs > 0) {
    load_current();
  } else {
    gtk_main_quit();
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kMeasure, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_measured, nullptr);
}

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_runs = std::atoi(argv[1]);
  if (g_runs <= 0) g_runs = 1;
  std::string core = read_text(QUILLMERE_CORE_SCRIPT);
  if (core.empty()) {
    std::fprintf(stderr, "page_side: cannot read %s\n", QUILLMERE_CORE_SCRIPT);
    return 2;
  }
  g_variants = {{"program's page script", core, true},
                {"minimal page script", bench::kMinimalPage, true},
                {"no page script", inline_calls(), false}};
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  gtk_widget_show_all(window);
  load_current();
  gtk_main();
  return 0;
}
