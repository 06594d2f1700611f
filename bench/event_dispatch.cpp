// What one DOM event costs a page in WebKitGTK, the way the bridge hands a
// call between the page's world and an isolated one: a new CustomEvent per
// message or one event filled again (initCustomEvent), with the listener in
// the page's own world or in an isolated world. Prints one JSON line per run
// with microseconds per dispatch.
//
//   event_dispatch [RUNS]     (needs a display: run it under tests/e2e/run-e2e)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

int g_runs = 3;

// The isolated world's listeners: read the detail, as the bridge does.
constexpr const char* kIsolated = R"JS(
document.addEventListener('iso', (e) => { const d = e.detail; });
)JS";

constexpr const char* kMeasure = R"JS((() => {
  document.addEventListener('same', (e) => { const d = e.detail; });
  const n = 20000;
  const out = {};
  const time = (name, fn) => {
    for (let i = 0; i < 1000; i++) fn(i);
    const t0 = performance.now();
    for (let i = 0; i < n; i++) fn(i);
    out[name] = Number(((performance.now() - t0) * 1000 / n).toFixed(2));
  };
  const same = new CustomEvent('same');
  const iso = new CustomEvent('iso');
  time('same world, new event', (i) =>
      document.dispatchEvent(new CustomEvent('same', { detail: 'x' + i })));
  time('same world, one event filled again', (i) => {
    same.initCustomEvent('same', false, false, 'x' + i);
    document.dispatchEvent(same);
  });
  time('isolated world, new event', (i) =>
      document.dispatchEvent(new CustomEvent('iso', { detail: 'x' + i })));
  time('isolated world, one event filled again', (i) => {
    iso.initCustomEvent('iso', false, false, 'x' + i);
    document.dispatchEvent(iso);
  });
  time('no listener', (i) => {
    same.initCustomEvent('none', false, false, 'x' + i);
    document.dispatchEvent(same);
  });
  return JSON.stringify(out);
})())JS";

void measure(WebKitWebView* view);

void on_measured(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "event_dispatch: %s\n", error->message);
    g_error_free(error);
    std::exit(1);
  }
  char* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  g_object_unref(value);
  if (--g_runs > 0) {
    measure(WEBKIT_WEB_VIEW(view));
  } else {
    gtk_main_quit();
  }
}

void measure(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, kMeasure, -1, nullptr, nullptr, nullptr, on_measured,
                                      nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) measure(view);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_runs = std::atoi(argv[1]);
  if (g_runs <= 0) g_runs = 1;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kIsolated, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      "bench", nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>events</title>",
                            "http://127.0.0.1/");
  gtk_main();
  return 0;
}
