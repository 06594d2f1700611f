// Internals of the GTK backend shared by its source files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/assets.hpp"
#include "platform/core/backend.hpp"
#include "platform/core/context.hpp"
#include "platform/core/paths.hpp"

namespace platform::gtk {

class GtkBackend;

// The key under which a window's widget and web view carry its state.
inline constexpr const char* kWindowStateKey = "platform-gtk";

// What the GTK signal handlers of one window share with its NativeWindow.
// The GtkWindow keeps a reference (freed when the widget is finalized), so
// the state outlives whichever of the two goes first.
struct WindowState : std::enable_shared_from_this<WindowState> {
  GtkBackend* backend = nullptr;
  // The core's events; null once the window is gone or the core let go of
  // it, after which nothing is reported.
  WindowEvents* events = nullptr;
  std::string label;
  std::string title;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  bool shown_once = false;
  std::optional<std::pair<int, int>> saved_position;
  // Position and size while neither maximized nor full-screen (what is
  // kept and restored), and the state flags the window manager reported.
  std::optional<WindowGeometry> normal;
  bool maximized = false;
  bool fullscreen = false;
  // The address of the latest navigation allowed in this view: the URL of
  // the main-frame load that starts next (the view still shows the old
  // address when a page starts a load).
  std::optional<std::string> pending_navigation;
  // Whether the current main-frame load failed; its FINISHED is not a page.
  bool load_failed = false;
  // A failure after which the engine loads its error page, and whether a
  // navigation came since (then the next load is that one, not the error
  // page).
  bool error_page_next = false;
  bool navigated_since_failure = false;
  // The current load is the engine's error page.
  bool in_error_page = false;
  // The page bridge's answers not yet sent, with the document each goes
  // to; whether their sending is scheduled, and whether a message of calls
  // is being read (its answers then go out when it has been).
  std::vector<std::pair<std::uint64_t, std::string>> outbox;
  bool flush_scheduled = false;
  bool reading_calls = false;
  // The view's address as last read, parsed: page commands ask for it on
  // every call, and it changes only with the page.
  std::string shown_uri;
  std::optional<url::Url> shown_url;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend() = default;
  ~GtkBackend() override;

  Result<> init(const BackendSetup& setup) override;
  int run(std::function<void()> on_ready) override;
  void quit(int exit_code) override;
  void post(std::function<void()> task) override;
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                      WindowEvents& events) override;
  void show_notification(std::string_view title, std::string_view body, Completion done) override;
  void open_url(std::string_view url, Completion done) override;
  void show_message_dialog(const MessageDialogSpec& spec,
                           std::function<void(DialogAnswer)> on_answer) override;
  void restart() override;
  std::optional<std::string> env(std::string_view name) const override;
  void set_activation_token(std::string token) override;

  // --- shared with the windows ---
  WebKitWebContext* context() const { return context_; }
  const std::string& identifier() const { return identifier_; }
  // Where a download goes unless the hook says otherwise.
  std::filesystem::path download_dir() const;
  // Hands `use` the session bus (connected once, asynchronously, with a
  // time limit), or the reason there is none; on the main thread.
  void with_session_bus(std::function<void(Result<GDBusConnection*>)> use);
  void forget_window(const WindowState* state);
  // The activation token of the latest launch, handed out once: the window
  // raised next uses it.
  std::optional<std::string> take_activation_token();
  // The product's name as the desktop shows it: the first window's title,
  // else the identifier.
  std::string app_name() const;

 private:
  friend struct BackendAccess;
  void serve_local(WebKitURISchemeRequest* request);
  void download_started(WebKitDownload* download);

  bool initialised_ = false;
  std::string identifier_;
  const Assets* assets_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::string> argv_;
  // The executable's path as the program was started: a restart runs what
  // is installed there now (an update may have replaced it).
  std::string executable_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_requested_{false};
  // Time limits of the desktop services, in milliseconds.
  static constexpr unsigned kBusLimitMs = 5000;
  static constexpr unsigned kNotifyLimitMs = 5000;
  static constexpr unsigned kOpenLimitMs = 10000;
  // Main thread only: the session bus once connected, and who waits for it.
  GDBusConnection* bus_ = nullptr;
  std::vector<std::function<void(Result<GDBusConnection*>)>> bus_waiters_;
  // Windows in creation order; read from other threads for app_name().
  mutable std::mutex windows_mutex_;
  std::vector<std::weak_ptr<WindowState>> windows_;
  std::mutex activation_mutex_;
  std::optional<std::string> activation_token_;
};

// Every signal handler holds the window's state for its whole run: a hook
// may close the window, which frees the widget's reference to it.
inline std::shared_ptr<WindowState> hold(gpointer data) {
  return static_cast<WindowState*>(data)->shared_from_this();
}

// The default application menu of a window; Quit's shortcut goes into
// `accel`.
GtkWidget* build_menu(WindowState* s, GtkAccelGroup* accel);

// Builds the GTK window and web view for a spec; the start page loads at
// once.
Result<std::unique_ptr<NativeWindow>> make_window(GtkBackend& backend, const WindowSpec& spec,
                                                  WindowEvents& events,
                                                  std::shared_ptr<WindowState>& state_out);

// Connects the download's signals to the window that owns its web view.
void track_download(WebKitDownload* download, std::shared_ptr<WindowState> window);

// Brings a window forward in a way the desktop's focus-stealing prevention
// accepts: with the pending activation token, else (on X11) with the X
// server's current time as the user's timestamp.
void raise_window(WindowState& s);

// Whether the calling thread runs the main loop.
bool on_main_thread();

// Emits the launcher-entry badge signal for the application.
Result<> emit_badge(GtkBackend& backend, std::optional<std::int64_t> count);

}  // namespace platform::gtk
