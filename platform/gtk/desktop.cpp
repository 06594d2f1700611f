// Desktop services: notifications and the launcher badge over the D-Bus
// session bus, the desktop's default handler for addresses, and message
// dialogs that do not block the loop.
#include <mutex>
#include <thread>

#include "platform/gtk/gtk_internal.hpp"

namespace platform::gtk {

namespace {

std::mutex g_bus_mutex;

std::string take_message(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// GTK buttons read '_' as a mnemonic marker; page-supplied labels mean it
// literally.
std::string escape_mnemonics(std::string_view label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

struct PendingDialog {
  std::function<void(DialogAnswer)> on_answer;
  bool answered = false;

  // The dialog service hands the answer over on a thread of its own.
  void answer(DialogAnswer a) {
    if (answered) return;
    answered = true;
    std::thread([fn = std::move(on_answer), a] { fn(a); }).detach();
  }
};

void open_dialog(const MessageDialogSpec& spec, std::function<void(DialogAnswer)> on_answer) {
  // An informational dialog of its own, with no parent window: it stays
  // when the program's window is hidden or goes.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (spec.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), escape_mnemonics(*spec.cancel_label).c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), escape_mnemonics(spec.ok_label.value_or("OK")).c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* pending = new PendingDialog{std::move(on_answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto* pd = static_cast<PendingDialog*>(p);
                     pd->answer(response == GTK_RESPONSE_OK       ? DialogAnswer::ok
                                : response == GTK_RESPONSE_CANCEL ? DialogAnswer::cancel
                                                                  : DialogAnswer::dismissed);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Destroyed without a response (the program ended it): the user chose
  // nothing.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* pd = static_cast<PendingDialog*>(p);
                     pd->answer(DialogAnswer::dismissed);
                     delete pd;
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace

Result<GDBusConnection*> GtkBackend::session_bus() {
  std::lock_guard lock(g_bus_mutex);
  if (bus_ != nullptr) return bus_;
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) return fail(take_message(error));
  // The program outlives a restart of the bus.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  return bus_;
}

// The call blocks for at most 3 s. It does not ask the bus to start a
// notification service: when no one serves notifications it fails at once
// instead of waiting for a service that may never come; desktops keep
// their notification server running.
Result<> GtkBackend::show_notification(std::string_view title, std::string_view body) {
  auto bus = session_bus();
  if (!bus) return fail("notifications unavailable: " + bus.error().message);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(identifier_.c_str()));
  const char* const no_actions[] = {nullptr};
  std::string name = app_name();
  std::string summary(title);
  std::string text(body);
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(
      *bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susss^asa{sv}i)", name.c_str(), 0u, "", summary.c_str(), text.c_str(),
                    no_actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
  if (result == nullptr) return fail("notifications unavailable: " + take_message(error));
  g_variant_unref(result);
  return {};
}

Result<> GtkBackend::open_url(std::string_view url) {
  std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
    return fail(take_message(error));
  return {};
}

void GtkBackend::show_message_dialog(const MessageDialogSpec& spec,
                                     std::function<void(DialogAnswer)> on_answer) {
  if (on_main_thread()) {
    open_dialog(spec, std::move(on_answer));
  } else {
    post([spec, on_answer = std::move(on_answer)]() mutable {
      open_dialog(spec, std::move(on_answer));
    });
  }
}

// Best effort: the launcher-entry signal is a broadcast that a dock may or
// may not listen to; with no bus there is no badge and no error.
Result<> emit_badge(GtkBackend& backend, std::optional<std::int64_t> count) {
  auto bus = backend.session_bus();
  if (!bus) return {};
  std::string app_uri = "application://" + backend.identifier() + ".desktop";
  std::string path =
      "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri.c_str()));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  g_dbus_connection_emit_signal(*bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                nullptr);
  g_dbus_connection_flush(*bus, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace platform::gtk
