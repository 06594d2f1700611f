// The headless backend: windows, event loop and desktop services kept in
// memory, deterministic, for tests of programs written against the core API.
// Every native operation is recorded; tests drive what the OS and the web
// view would do (page loads, navigations, downloads, close requests, page
// commands, dialog answers) through the driving calls, which invoke the
// window's events on the calling thread. Only post() and quit() (and the
// replies of page commands) may be called from other threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/backend.hpp"

namespace platform::headless {

// Operations a test can make fail.
enum class Service {
  window_create,
  show,
  hide,
  unminimize,
  set_focus,
  close,
  badge,
  navigate,
  eval,
  notification,
  open_url,
  init,
};
inline constexpr std::size_t kServiceCount = static_cast<std::size_t>(Service::init) + 1;

// How a page command was answered, as the page would see it.
struct IpcAnswer {
  bool answered = false;
  bool ok = false;
  Json value;
};

struct Notification {
  std::string title;
  std::string body;
};

namespace detail {
class HeadlessState;
}  // namespace detail

class HeadlessWindow final : public NativeWindow {
 public:
  ~HeadlessWindow() override;
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  // --- native operations: each is recorded in calls() (with its argument
  // in navigations() or scripts()) even when it fails. An injected failure
  // returns Error{"<op> failed"} and changes nothing; on a closed window
  // every operation but close fails with "window is closed". ---
  Result<> show() override;
  Result<> hide() override;
  Result<> unminimize() override;
  Result<> set_focus() override;
  // Closes the window and reports destroyed() once.
  Result<> close() override;
  Result<bool> is_visible() override;
  Result<> set_badge_count(std::optional<std::int64_t> count) override;
  // Records the address; by default the page moves there without asking the
  // navigation event (see set_navigate_asks_events).
  Result<> navigate(const url::Url& url) override;
  Result<> eval(std::string_view script) override;
  std::optional<url::Url> url() override { return current_; }
  // The window's geometry (visible as show/hide left it); recorded as
  // "geometry".
  Result<WindowGeometry> geometry() override;
  // Takes the geometry as it is, but never smaller than the minimum inner
  // size (visible shows or hides); recorded as "apply_geometry" with the
  // argument in applied_geometries().
  Result<> apply_geometry(const WindowGeometry& geometry) override;
  // The backend's work area (set_work_area), wherever the point is.
  std::optional<ScreenArea> work_area_at(int x, int y) override;

  // --- recorded state ---
  const WindowSpec& spec() const { return spec_; }
  const std::string& label() const { return spec_.label; }
  bool visible() const { return visible_; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }
  bool closed() const { return closed_; }
  const std::optional<std::int64_t>& badge() const { return badge_; }
  // Names of the native operations in call order ("show", "navigate", ...).
  const std::vector<std::string>& calls() const { return calls_; }
  // The start address, then every navigate() address.
  const std::vector<url::Url>& navigations() const { return navigations_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  // Main-frame addresses the page moved to through request_navigation.
  const std::vector<url::Url>& loaded() const { return loaded_; }
  const std::vector<NewWindowResponse>& new_window_answers() const { return new_window_answers_; }
  // Windows the page was given for its new-window requests: none, whatever
  // the answer (the backend contract).
  int popups_opened() const { return popups_opened_; }
  const std::vector<WindowGeometry>& applied_geometries() const { return applied_geometries_; }
  // The answers of the download events, in order.
  const std::vector<bool>& download_answers() const { return download_answers_; }

  // When on, navigate() asks the navigation event first and the page only
  // moves when it allows.
  void set_navigate_asks_events(bool on) { navigate_asks_events_ = on; }

  // --- driving (what the OS or the web view would do) ---
  // Reports a page load; a finished load also makes `url` the current page.
  void page_load(PageLoadEvent event, const url::Url& url);
  // A navigation the page starts; returns whether the events allowed it.
  bool request_navigation(const url::Url& url, bool main_frame = true);
  NewWindowResponse request_new_window(const url::Url& url, NewWindowFeatures features = {});
  // Returns the destination after the download event (possibly replaced).
  // `partial_suffix` is that of a backend that writes the transfer under
  // another name first.
  std::filesystem::path request_download(const url::Url& url, std::filesystem::path proposed,
                                         std::string partial_suffix = {});
  void finish_download(const url::Url& url, std::optional<std::filesystem::path> path,
                       bool success);
  // The user asks to close; returns true when the close was refused.
  bool request_close();
  void minimize();
  void user_focus_lost();
  // The user moved, resized or changed the state of the window: it takes
  // the geometry and reports geometry_changed().
  void user_moved(WindowGeometry geometry);
  // A page command from the current page. The origin defaults to the current
  // page's origin; the returned answer is unanswered when the reply comes
  // later (read it with last_answer()).
  IpcAnswer invoke(std::string command, InvokePayload payload,
                   std::optional<std::string> stamped_origin = std::nullopt);
  // A page command as the bridge's page-side glue posts it: origin, line
  // feed, request text (platform/core/bridge_wire.hpp). Read by the same
  // parser as every backend's; a message that cannot be read is answered
  // with its refusal text.
  IpcAnswer post_message(std::string_view text);
  // One answer per invoke(), in call order; replies may come from any thread.
  std::vector<IpcAnswer> answers() const;
  IpcAnswer last_answer() const;
  // Replies beyond the first for the same command.
  int duplicate_replies() const;

 private:
  friend class HeadlessBackend;
  struct Replies;
  WindowGeometry at_least_minimum(WindowGeometry geometry) const;
  HeadlessWindow(std::shared_ptr<detail::HeadlessState> state, WindowSpec spec,
                 WindowEvents& events, url::Url start);
  Result<> begin(const char* op, Service service);
  // Marks the window closed and reports destroyed(); the core may destroy
  // this window from inside destroyed(), so nothing touches it afterwards.
  void finish_close();

  std::shared_ptr<detail::HeadlessState> state_;
  WindowSpec spec_;
  WindowEvents& events_;
  std::optional<url::Url> current_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  bool closed_ = false;
  bool navigate_asks_events_ = false;
  std::optional<std::int64_t> badge_;
  std::vector<std::string> calls_;
  std::vector<url::Url> navigations_;
  std::vector<std::string> scripts_;
  std::vector<url::Url> loaded_;
  std::vector<NewWindowResponse> new_window_answers_;
  int popups_opened_ = 0;
  std::vector<bool> download_answers_;
  WindowGeometry geometry_;
  std::vector<WindowGeometry> applied_geometries_;
  std::shared_ptr<Replies> replies_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;
  HeadlessBackend(const HeadlessBackend&) = delete;
  HeadlessBackend& operator=(const HeadlessBackend&) = delete;

  // --- Backend ---
  Result<> init(const BackendSetup& setup) override;
  // Calls on_ready, then runs posted tasks in order, waiting when there are
  // none, until quit(); returns the code. Tasks still queued stay queued.
  int run(std::function<void()> on_ready) override;
  void quit(int exit_code) override;
  void post(std::function<void()> task) override;
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                      WindowEvents& events) override;
  // Record and answer at once, on the calling thread.
  void show_notification(std::string_view title, std::string_view body, Completion done) override;
  void open_url(std::string_view url, Completion done) override;
  void show_message_dialog(const MessageDialogSpec& spec,
                           std::function<void(DialogAnswer)> on_answer) override;
  // Counts the restart and quits with 0.
  void restart() override;
  // Reads the map set with set_env, never the process environment.
  std::optional<std::string> env(std::string_view name) const override;
  // Always the running instance; later launches come from
  // simulate_second_launch.
  Result<bool> claim_single_instance(const std::string& identifier,
                                     SecondLaunchHandler on_second_launch) override;
  // A later launch reaching the running instance, delivered on a thread of
  // its own as the listener would; returns once it was handled.
  void simulate_second_launch(std::vector<std::string> arguments, std::string working_directory);

  // --- loop driving ---
  // What run() does before looping: calls on_ready on the calling thread.
  void start(std::function<void()> on_ready);
  // Runs queued tasks, including ones they post, until the queue is empty;
  // does not wait and does not stop at quit().
  void run_pending();
  // Runs tasks (waiting for posts from other threads) until done() is true
  // or the timeout passes; returns done().
  bool run_until(std::function<bool()> done, std::chrono::milliseconds timeout);
  std::optional<int> quit_code() const;
  int restart_count() const;

  // --- failure injection ---
  // Persistent until turned off.
  void fail(Service service, bool on = true);
  // Fails only the next call of the service.
  void fail_next(Service service);

  // --- recorded state ---
  const std::optional<BackendSetup>& setup() const { return setup_; }
  // Open window with the label; nullptr when there is none (or it closed).
  HeadlessWindow* window(std::string_view label) const;
  // Every window not yet destroyed by its owner, in creation order.
  std::vector<HeadlessWindow*> windows() const;
  const std::vector<Notification>& notifications() const { return notifications_; }
  const std::vector<std::string>& opened_urls() const { return opened_urls_; }
  std::vector<MessageDialogSpec> dialogs() const;
  // Runs the dialog's answer callback on a new thread and joins it; false
  // when there is no such dialog or it was answered already.
  bool answer_dialog(std::size_t index, DialogAnswer answer);
  const std::vector<std::thread::id>& dialog_answer_thread_ids() const {
    return dialog_answer_thread_ids_;
  }

  void set_env(std::string name, std::string value);
  void unset_env(std::string_view name);
  // The one monitor's work area its windows see; none by default.
  void set_work_area(std::optional<ScreenArea> area);

 private:
  struct Dialog {
    MessageDialogSpec spec;
    std::function<void(DialogAnswer)> on_answer;
  };
  // Takes the next task, or nothing when the queue is empty.
  std::optional<std::function<void()>> take_task();

  std::shared_ptr<detail::HeadlessState> state_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_requested_ = false;
  std::optional<int> quit_code_;
  int restart_count_ = 0;

  std::optional<BackendSetup> setup_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::vector<Dialog> dialogs_;
  std::vector<std::thread::id> dialog_answer_thread_ids_;
  SecondLaunchHandler second_launch_;
  std::map<std::string, std::string, std::less<>> env_;
};

}  // namespace platform::headless
