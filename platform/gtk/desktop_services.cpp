// Desktop services: notifications and the launcher badge over the D-Bus
// session bus, the desktop's default handler for addresses, and message
// dialogs that do not block the loop.
#include <memory>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_internal.hpp"

namespace platform::gtk {

namespace {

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

// One desktop call in flight: its completion runs once, with the call's
// outcome or with the time-limit failure, whichever comes first. Shared
// by the call's own callback and its timer.
struct TimedCall {
  Backend::Completion done;
  std::string failure_prefix;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  bool finished = false;

  ~TimedCall() { g_object_unref(cancellable); }

  void finish(Result<> outcome) {
    if (finished) return;
    finished = true;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    g_cancellable_cancel(cancellable);
    if (!outcome) outcome = fail(failure_prefix + outcome.error().message);
    if (done) std::exchange(done, nullptr)(std::move(outcome));
  }
};

using CallRef = std::shared_ptr<TimedCall>;

// Starts the call's timer; the call holds one reference, the timer another.
CallRef start_timed_call(Backend::Completion done, std::string failure_prefix, unsigned limit_ms) {
  auto call = std::make_shared<TimedCall>();
  call->done = std::move(done);
  call->failure_prefix = std::move(failure_prefix);
  call->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, limit_ms,
      +[](gpointer p) -> gboolean {
        auto& c = **static_cast<CallRef*>(p);
        c.timer = 0;  // the source ends as this returns
        c.finish(fail("no answer within the time limit"));
        return G_SOURCE_REMOVE;
      },
      new CallRef(call), +[](gpointer p) { delete static_cast<CallRef*>(p); });
  return call;
}

// The outcome of a finished GIO call as a value; a cancellation by the
// timer is already reported.
Result<> outcome_of(gboolean ok, GError* error) {
  if (ok) return {};
  return fail(take_message(error));
}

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

void GtkBackend::with_session_bus(std::function<void(Result<GDBusConnection*>)> use) {
  if (!on_main_thread()) {
    post([this, use = std::move(use)]() mutable { with_session_bus(std::move(use)); });
    return;
  }
  if (bus_ != nullptr && g_dbus_connection_is_closed(bus_)) {
    g_object_unref(bus_);
    bus_ = nullptr;
  }
  if (bus_ != nullptr) return use(bus_);
  bus_waiters_.push_back(std::move(use));
  if (bus_waiters_.size() > 1) return;  // a connection is being made already
  // Connecting talks to the bus daemon: asynchronous, with a time limit.
  auto call = start_timed_call(
      [this](Result<> outcome) {
        auto waiters = std::exchange(bus_waiters_, {});
        for (auto& w : waiters) {
          if (outcome && bus_ != nullptr) {
            w(bus_);
          } else {
            w(fail(outcome ? std::string("no session bus") : outcome.error().message));
          }
        }
      },
      "", kBusLimitMs);
  struct Connecting {
    CallRef call;
    GtkBackend* backend;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, call->cancellable,
      +[](GObject*, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Connecting> c(static_cast<Connecting*>(p));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus != nullptr && !c->call->finished && c->backend->bus_ == nullptr) {
          // The program outlives a restart of the bus.
          g_dbus_connection_set_exit_on_close(bus, FALSE);
          c->backend->bus_ = bus;
        } else if (bus != nullptr) {
          g_object_unref(bus);
        }
        c->call->finish(outcome_of(bus != nullptr, error));
      },
      new Connecting{call, this});
}

// Allows the bus to start a notification service on demand (many desktops
// start theirs by D-Bus activation). The call is asynchronous with a time
// limit: a service that never answers fails the call, never the window.
void GtkBackend::show_notification(std::string_view title, std::string_view body, Completion done) {
  if (!on_main_thread()) {
    post([this, t = std::string(title), b = std::string(body), done = std::move(done)]() mutable {
      show_notification(t, b, std::move(done));
    });
    return;
  }
  auto call = start_timed_call(std::move(done), "notifications unavailable: ", kNotifyLimitMs);
  GVariant* args = nullptr;
  {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(identifier_.c_str()));
    const char* const no_actions[] = {nullptr};
    std::string name = app_name();
    std::string summary(title);
    std::string text(body);
    args = g_variant_ref_sink(g_variant_new("(susss^asa{sv}i)", name.c_str(), 0u, "",
                                            summary.c_str(), text.c_str(), no_actions, &hints, -1));
  }
  with_session_bus([call, args](Result<GDBusConnection*> bus) {
    if (!bus) {
      g_variant_unref(args);
      return call->finish(fail(bus.error().message));
    }
    if (call->finished) {
      g_variant_unref(args);
      return;
    }
    g_dbus_connection_call(
        *bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kNotifyLimitMs), call->cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<CallRef> ref(static_cast<CallRef*>(p));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          (*ref)->finish(outcome_of(reply != nullptr, error));
        },
        new CallRef(call));
    g_variant_unref(args);
  });
}

// The default handler may be started over D-Bus or by a portal: the launch
// is asynchronous with a time limit.
void GtkBackend::open_url(std::string_view url, Completion done) {
  if (!on_main_thread()) {
    post([this, u = std::string(url), done = std::move(done)]() mutable {
      open_url(u, std::move(done));
    });
    return;
  }
  auto call = start_timed_call(std::move(done), "", kOpenLimitMs);
  std::string text(url);
  g_app_info_launch_default_for_uri_async(
      text.c_str(), nullptr, call->cancellable,
      +[](GObject*, GAsyncResult* result, gpointer p) {
        std::unique_ptr<CallRef> ref(static_cast<CallRef*>(p));
        GError* error = nullptr;
        gboolean ok = g_app_info_launch_default_for_uri_finish(result, &error);
        (*ref)->finish(outcome_of(ok, error));
      },
      new CallRef(call));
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
// may not listen to; with no bus there is no badge and no error. Sent
// without waiting for anything.
Result<> emit_badge(GtkBackend& backend, std::optional<std::int64_t> count) {
  std::string app_uri = "application://" + backend.identifier() + ".desktop";
  backend.with_session_bus([app_uri, count](Result<GDBusConnection*> bus) {
    if (!bus) return;
    std::string path =
        "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(app_uri.c_str()));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible",
                          g_variant_new_boolean(count.has_value()));
    g_dbus_connection_emit_signal(*bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                  nullptr);
  });
  return {};
}

}  // namespace platform::gtk
