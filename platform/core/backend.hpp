// The narrow interface a backend implements natively: windows with a web
// view, the event loop on the main thread, posting to it, and the desktop
// services (notifications, opening URLs, message dialogs, badge). The real
// backend is GTK/WebKitGTK; the headless one records for tests.
//
// The contract every backend keeps (the end-to-end suite in tests/e2e is
// its conformance test):
// - Page loads: started and finished are reported for the top frame only,
//   started with the address the page moves to, finished with the address
//   it shows. A load that fails reports no finished (it leaves no new page),
//   and a load the engine makes on its own (its error page) is not reported.
// - Navigation: every navigation a page starts is asked about before it
//   happens; one refused, or whose address cannot be parsed, does not load.
// - New windows: a page's request for a window (a link with a target of its
//   own or clicked with Control or Shift held, window.open) is reported to
//   new_window() and never opens a window nor loads in the page's frame,
//   whatever the answer: a window the core did not create would have no
//   label, no hooks and no page-command check. The answer is the hook's
//   only; a program that wants the address shown acts on it in the hook.
//   A request made by a click on a link, in any frame, carries the link's
//   target and whether Control or Shift was held.
// - Downloads: download() is asked once with the proposed destination
//   before anything is written, and may replace it; false cancels. Every
//   download it let proceed is reported once more when it ends, with the
//   file's path and whether it succeeded. A backend that writes the
//   transfer under another name first states that name's suffix, and
//   fails a download whose partial name holds any entry rather than
//   writing there.
// - Bridge: every message is read with platform/core/bridge_wire.hpp and
//   answered exactly once. The origin stamped on a request is the calling
//   top-level document's own, read by code the page cannot change; only
//   the top frame can reach the bridge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/window_types.hpp"

namespace platform {

class Assets;
struct Icon;

// A page command as the backend's bridge delivers it: what the bridge saw of
// the calling document, and how to answer it.
struct IpcRequest {
  std::string stamped_origin;  // the calling document's origin, as serialized by the page
  std::string command;
  InvokePayload payload;
  // Answers the call: ok with a JSON value, or an error text.
  std::function<void(bool ok, Json value)> reply;
};

// Callbacks from a native window to the core, always on the main thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void page_load(PageLoadEvent event, const url::Url& url) = 0;
  // True lets the navigation proceed.
  virtual bool navigation(const url::Url& url) = 0;
  virtual NewWindowResponse new_window(const url::Url& url, const NewWindowFeatures& features) = 0;
  // True lets the download proceed; the destination may be replaced.
  virtual bool download(DownloadEvent& event) = 0;
  // True refuses the close request (the window stays open).
  virtual bool close_requested() = 0;
  // The window is gone (closed by the user or by the program).
  virtual void destroyed() = 0;
  virtual void ipc(IpcRequest request) = 0;
  // The window moved, was resized, or its state flags changed.
  virtual void geometry_changed() {}
};

struct WindowSpec {
  std::string label;
  WebviewUrl url;
  std::string title;
  // The page's area (the web view's), whatever a menu bar of the backend's
  // takes besides; the window never makes the page smaller than the minimum.
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool center = false;
  bool drag_drop_handler = true;
  std::vector<std::string> init_scripts;  // run at document start, top frame only
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> unminimize() = 0;
  virtual Result<> set_focus() = 0;
  virtual Result<> close() = 0;
  virtual Result<bool> is_visible() = 0;
  // A count shows that number on the launcher icon; nothing removes it.
  virtual Result<> set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual Result<> navigate(const url::Url& url) = 0;
  // Runs a script in the current page; does not wait for its result.
  virtual Result<> eval(std::string_view script) = 0;
  // The address of the page the web view shows.
  virtual std::optional<url::Url> url() = 0;
  // The window's position, size and state; main thread only.
  virtual Result<WindowGeometry> geometry() = 0;
  // Moves, resizes and sets the state flags of the window; main thread only.
  virtual Result<> apply_geometry(const WindowGeometry& geometry) = 0;
  // The work area (the screen less the desktop's panels) of the monitor at
  // the point, or of the nearest one; nothing when no screen is known.
  virtual std::optional<ScreenArea> work_area_at(int x, int y) {
    (void)x;
    (void)y;
    return std::nullopt;
  }
};

struct MessageDialogSpec {
  std::string title;
  std::string message;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

// The user's answer: the OK (confirm) button, the cancel button, or the
// dialog closed without a choice.
enum class DialogAnswer { ok, cancel, dismissed };

// What the backend needs to know when the shell is built.
struct BackendSetup {
  std::string identifier;
  const Assets* assets = nullptr;  // serves the shell's local pages
  const Icon* default_window_icon = nullptr;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Result<> init(const BackendSetup& setup) = 0;
  // Runs the event loop on the calling (main) thread; `on_ready` runs once
  // from inside the loop before anything else. Returns the exit code given
  // to quit().
  virtual int run(std::function<void()> on_ready) = 0;
  // Ends the loop; callable from any thread.
  virtual void quit(int exit_code) = 0;
  // Runs `task` on the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                              WindowEvents& events) = 0;

  // Desktop services. Each returns at once; the outcome reaches `done` on
  // the main thread exactly once, a failure at the latest after the
  // service's time limit, so a desktop service that never answers cannot
  // hold the program. `done` may be empty.
  using Completion = std::function<void(Result<>)>;
  virtual void show_notification(std::string_view title, std::string_view body,
                                 Completion done) = 0;
  virtual void open_url(std::string_view url, Completion done) = 0;
  // Shows the dialog without waiting; `on_answer` runs on a thread of the
  // dialog service with the user's answer.
  virtual void show_message_dialog(const MessageDialogSpec& spec,
                                   std::function<void(DialogAnswer)> on_answer) = 0;
  // Ends the loop and starts the program again.
  virtual void restart() = 0;

  // Makes this process the program's one running instance for the user, or
  // hands this launch (its arguments and working directory) to the running
  // instance: false means it was handed over and this process should end.
  // Later launches reach `on_second_launch` on a listener thread. A backend
  // without such a service runs every launch as an instance of its own.
  using SecondLaunchHandler =
      std::function<void(std::vector<std::string> arguments, std::string working_directory)>;
  virtual Result<bool> claim_single_instance(const std::string& identifier,
                                             SecondLaunchHandler on_second_launch) {
    (void)identifier;
    (void)on_second_launch;
    return true;
  }

  // Hands this launch to the program's running instance, when one runs,
  // without claiming anything: true when it took the launch (this process
  // should end), false when none runs and `claim_single_instance` decides
  // later. A failure is kept for `claim_single_instance` to return, so the
  // launch fails there as it would have without this first try.
  virtual bool hand_over_to_running_instance(const std::string& identifier) {
    (void)identifier;
    return false;
  }

  // The desktop's activation token of a later launch (XDG_ACTIVATION_TOKEN
  // or DESKTOP_STARTUP_ID), given before that launch is handled: the next
  // window shown or focused is raised with it, so the desktop lets it come
  // forward. Callable from any thread.
  virtual void set_activation_token(std::string token) { (void)token; }

  // The process environment as the platform reads it (XDG folders, locale).
  virtual std::optional<std::string> env(std::string_view name) const = 0;
};

// The backend of the platform the program was built for (on Linux the
// desktop backend, which loads the GTK one); defined by the backend library
// the program links.
std::unique_ptr<Backend> make_default_backend();

}  // namespace platform
