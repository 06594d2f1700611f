// The baseline of the backend benchmarks: the least a GTK program needs to
// show a page in a WebKitGTK web view, with one script-message handler that
// answers every message with its own value.
//
//   bare_webkit URL [--bridge N]
//
// Prints "finished" on the first finished load; with --bridge, the page then
// makes N sequential round trips through the handler and the program prints
// "rate <round trips per second>".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_bridge_rounds = 0;
bool g_loaded = false;

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  if (jsc_value_is_object(value) && jsc_value_object_has_property(value, "rate")) {
    JSCValue* rate = jsc_value_object_get_property(value, "rate");
    std::printf("rate %f\n", jsc_value_to_double(rate));
    std::fflush(stdout);
    g_object_unref(rate);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_loaded) return;
  g_loaded = true;
  std::printf("finished\n");
  std::fflush(stdout);
  if (g_bridge_rounds <= 0) return;
  std::string script =
      "(async () => { const h = window.webkit.messageHandlers.bare; const n = " +
      std::to_string(g_bridge_rounds) +
      "; for (let i = 0; i < 200; i++) await h.postMessage(i);"
      " const t0 = performance.now(); for (let i = 0; i < n; i++) await h.postMessage(i);"
      " const rate = n / (performance.now() - t0) * 1000; await h.postMessage({ rate }); })()";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_webkit URL [--bridge N]\n");
    return 2;
  }
  if (argc >= 4 && std::strcmp(argv[2], "--bridge") == 0) g_bridge_rounds = std::atoi(argv[3]);
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
