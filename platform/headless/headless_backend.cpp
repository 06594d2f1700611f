/*
 * Runs the backend and its windows without a display: every call is recorded, changes plain fields
 * and reports through the window's events, and callers drive the user side (navigation, moves,
 * close requests, downloads) by calling methods directly. The backend and each window share one
 * HeadlessState through a shared_ptr. It holds failures injected per service, which fail() and
 * fail_next() set and each operation checks first, and a registry of live windows that each window
 * joins when built and leaves when destroyed. Posted tasks sit in a mutex-guarded queue that
 * run(), run_pending() and run_until() drain on the calling thread.
 */
#include "platform/headless/headless_backend.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "platform/core/bridge_wire.hpp"

namespace platform::headless {

namespace detail {

// State the backend shares with its windows: injected failures and the
// registry of live windows. Shared so either may outlive the other.
class HeadlessState {
 public:
  // True when the call of the service must fail; consumes a one-shot failure.
  bool take_failure(Service service) {
    // A persistent failure wins and leaves the one-shot count untouched; otherwise one-shot
    // failures are used up one per call, so after two fail_next() calls the next two calls fail
    // and the third succeeds.
    auto i = static_cast<std::size_t>(service);
    if (failing[i]) return true;
    if (fail_next[i] > 0) {
      --fail_next[i];
      return true;
    }
    return false;
  }

  // Indexed by the Service value, so every Service must be below kServiceCount; failing is set by
  // fail(), fail_next counts pending one-shot failures.
  std::array<bool, kServiceCount> failing{};
  std::array<int, kServiceCount> fail_next{};
  // Not owning: each window adds itself on construction and removes itself in its destructor.
  std::vector<HeadlessWindow*> windows;
  std::optional<ScreenArea> work_area;
};

}  // namespace detail

namespace {

// The origin the bridge stamps on a page command. The shell's own pages use a
// non-special scheme, whose URL origin is opaque; the bridge names them by
// their tuple instead.
std::string stamped_origin_of(const std::optional<url::Url>& page) {
  if (!page) return "null";
  if (page->scheme() == "shell" && page->host() == "localhost") return "shell://localhost";
  return page->origin().serialize();
}

Result<url::Url> start_address(const WebviewUrl& target) {
  if (const auto* external = std::get_if<ExternalUrl>(&target)) return external->url;
  const std::string& path = std::get<AppPath>(target).path;
  std::string text = "shell://localhost";
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  auto parsed = url::parse(text);
  if (!parsed) return fail("window start address does not parse: " + text);
  return *std::move(parsed);
}

}  // namespace

// --- HeadlessWindow -------------------------------------------------------

struct HeadlessWindow::Replies {
  // Shared with every reply callback, so a reply that arrives after the window is gone still
  // writes here; the mutex covers replies made from other threads.
  mutable std::mutex mutex;
  std::vector<IpcAnswer> answers;
  // Counts replies to a slot that was already answered; the first reply is kept.
  int duplicates = 0;
};

HeadlessWindow::HeadlessWindow(std::shared_ptr<detail::HeadlessState> state, WindowSpec spec,
                               WindowEvents& events, url::Url start)
    : state_(std::move(state)),
      spec_(std::move(spec)),
      events_(events),
      current_(start),
      replies_(std::make_shared<Replies>()) {
  // The start address counts as the first navigation as well as the current page.
  navigations_.push_back(std::move(start));
  if (spec_.inner_size) {
    geometry_.width = static_cast<int>(spec_.inner_size->width);
    geometry_.height = static_cast<int>(spec_.inner_size->height);
  }
  // Registers the window, so HeadlessBackend::window() and windows() can find it.
  state_->windows.push_back(this);
}

HeadlessWindow::~HeadlessWindow() {
  // The state is shared, so the registry still exists even when the backend was destroyed first.
  std::erase(state_->windows, this);
}

Result<> HeadlessWindow::begin(const char* op, Service service) {
  // The call is recorded before any check, so calls on a closed or failing window still appear in
  // calls_.
  calls_.emplace_back(op);
  // Checked before the injected failure, so a closed window does not use up a one-shot failure.
  if (closed_) return fail("window is closed");
  if (state_->take_failure(service)) return fail(std::string(op) + " failed");
  return {};
}

Result<> HeadlessWindow::show() {
  if (auto ok = begin("show", Service::show); !ok) return ok;
  visible_ = true;
  return {};
}

Result<> HeadlessWindow::hide() {
  if (auto ok = begin("hide", Service::hide); !ok) return ok;
  visible_ = false;
  return {};
}

Result<> HeadlessWindow::unminimize() {
  if (auto ok = begin("unminimize", Service::unminimize); !ok) return ok;
  minimized_ = false;
  return {};
}

Result<> HeadlessWindow::set_focus() {
  if (auto ok = begin("set_focus", Service::set_focus); !ok) return ok;
  focused_ = true;
  return {};
}

Result<> HeadlessWindow::close() {
  // Closing twice is harmless and reports destroyed() only once.
  if (closed_) {
    calls_.emplace_back("close");
    return {};
  }
  if (auto ok = begin("close", Service::close); !ok) return ok;
  finish_close();
  return {};
}

Result<bool> HeadlessWindow::is_visible() {
  // Neither recorded nor subject to injected failures.
  return visible_;
}

Result<> HeadlessWindow::set_badge_count(std::optional<std::int64_t> count) {
  if (auto ok = begin("set_badge_count", Service::badge); !ok) return ok;
  badge_ = count;
  return {};
}

Result<> HeadlessWindow::navigate(const url::Url& url) {
  // Recorded even when the call then fails.
  navigations_.push_back(url);
  if (auto ok = begin("navigate", Service::navigate); !ok) return ok;
  // A refusal from the handler still returns success; only current_ stays unchanged.
  if (navigate_asks_events_ && !events_.navigation(url)) return {};
  current_ = url;
  return {};
}

Result<> HeadlessWindow::eval(std::string_view script) {
  // The script is recorded but never run; the result only reflects closed state and injected
  // failures.
  scripts_.emplace_back(script);
  return begin("eval", Service::eval);
}

// As a real window: a size smaller than the minimum inner size gives the
// minimum (no size, 0, stays as it is).
WindowGeometry HeadlessWindow::at_least_minimum(WindowGeometry geometry) const {
  // Example: with a minimum of 400x300, a geometry of 200x0 becomes 400x0, since a zero size is
  // left as given.
  if (!spec_.min_inner_size) return geometry;
  if (geometry.width > 0)
    geometry.width = std::max(geometry.width, static_cast<int>(spec_.min_inner_size->width));
  if (geometry.height > 0)
    geometry.height = std::max(geometry.height, static_cast<int>(spec_.min_inner_size->height));
  return geometry;
}

Result<WindowGeometry> HeadlessWindow::geometry() {
  calls_.emplace_back("geometry");
  if (closed_) return fail("window is closed");
  WindowGeometry out = geometry_;
  // Visibility comes from visible_, not from the stored geometry.
  out.visible = visible_;
  return out;
}

std::optional<ScreenArea> HeadlessWindow::work_area_at(int, int) {
  return state_->work_area;
}

Result<> HeadlessWindow::apply_geometry(const WindowGeometry& geometry) {
  calls_.emplace_back("apply_geometry");
  applied_geometries_.push_back(geometry);
  if (closed_) return fail("window is closed");
  // Only the size is clamped to the minimum; visibility is taken from the geometry as given.
  geometry_ = at_least_minimum(geometry);
  visible_ = geometry.visible;
  return {};
}

// The one place that reports destroyed(), reached from close() and from an accepted
// request_close().
void HeadlessWindow::finish_close() {
  closed_ = true;
  visible_ = false;
  focused_ = false;
  events_.destroyed();
}

void HeadlessWindow::page_load(PageLoadEvent event, const url::Url& url) {
  // Only a finished load changes the current page, which later stamps the origin of invoke().
  if (event == PageLoadEvent::finished) current_ = url;
  events_.page_load(event, url);
}

bool HeadlessWindow::request_navigation(const url::Url& url, bool main_frame) {
  bool allowed = events_.navigation(url);
  // An allowed subframe navigation changes neither the current page nor loaded_.
  if (allowed && main_frame) {
    current_ = url;
    loaded_.push_back(url);
  }
  return allowed;
}

NewWindowResponse HeadlessWindow::request_new_window(const url::Url& url,
                                                     NewWindowFeatures features) {
  NewWindowResponse answer = events_.new_window(url, features);
  new_window_answers_.push_back(answer);
  return answer;
}

std::filesystem::path HeadlessWindow::request_download(const url::Url& url,
                                                       std::filesystem::path proposed,
                                                       std::string partial_suffix) {
  DownloadRequested request{url, std::move(proposed)};
  request.partial_suffix = std::move(partial_suffix);
  DownloadEvent event{std::move(request)};
  download_answers_.push_back(events_.download(event));
  // The handler may change the destination in the event; the path after the handler is returned.
  return std::get<DownloadRequested>(event).destination;
}

void HeadlessWindow::finish_download(const url::Url& url, std::optional<std::filesystem::path> path,
                                     bool success) {
  DownloadEvent event{DownloadFinished{url, std::move(path), success}};
  download_answers_.push_back(events_.download(event));
}

// Returns true when the handler refused; a closed window is not asked and returns false.
bool HeadlessWindow::request_close() {
  if (closed_) return false;
  bool refused = events_.close_requested();
  if (!refused) finish_close();
  return refused;
}

void HeadlessWindow::minimize() {
  // Like a user action: no call is recorded, no failure applies and no event is sent.
  minimized_ = true;
  focused_ = false;
}

void HeadlessWindow::user_focus_lost() {
  focused_ = false;
}

void HeadlessWindow::user_moved(WindowGeometry geometry) {
  geometry_ = at_least_minimum(geometry);
  visible_ = geometry.visible;
  events_.geometry_changed();
}

IpcAnswer HeadlessWindow::invoke(std::string command, InvokePayload payload,
                                 std::optional<std::string> stamped_origin) {
  // A local copy, kept alive by the reply callback after the window is gone.
  std::shared_ptr<Replies> replies = replies_;
  std::size_t slot;
  {
    std::lock_guard lock(replies->mutex);
    // The slot is reserved before the handler runs, so a reply always lands in this call's slot
    // even when other calls add answers in between.
    slot = replies->answers.size();
    replies->answers.emplace_back();
  }
  IpcRequest request{
      .stamped_origin = stamped_origin ? std::move(*stamped_origin) : stamped_origin_of(current_),
      .command = std::move(command),
      .payload = std::move(payload),
      .reply =
          [replies, slot](bool ok, Json value) {
            std::lock_guard lock(replies->mutex);
            IpcAnswer& answer = replies->answers[slot];
            if (answer.answered) {
              ++replies->duplicates;
              return;
            }
            answer = IpcAnswer{true, ok, std::move(value)};
          },
  };
  events_.ipc(std::move(request));
  std::lock_guard lock(replies->mutex);
  // A copy: if the handler did not reply before returning, answered is still false here and a
  // later reply changes only the stored slot.
  return replies->answers[slot];
}

IpcAnswer HeadlessWindow::post_message(std::string_view text) {
  auto message = bridge::parse_message(text);
  if (!message) {
    // An unparsable message never reaches the handler but is still kept as an answered, refused
    // entry.
    IpcAnswer refused{true, false, Json(std::move(message.error().error))};
    std::lock_guard lock(replies_->mutex);
    replies_->answers.push_back(refused);
    return refused;
  }
  return invoke(std::move(message->command), std::move(message->payload),
                std::move(message->origin));
}

std::vector<IpcAnswer> HeadlessWindow::answers() const {
  std::lock_guard lock(replies_->mutex);
  return replies_->answers;
}

IpcAnswer HeadlessWindow::last_answer() const {
  std::lock_guard lock(replies_->mutex);
  // A default answer when nothing was asked yet.
  return replies_->answers.empty() ? IpcAnswer{} : replies_->answers.back();
}

int HeadlessWindow::duplicate_replies() const {
  std::lock_guard lock(replies_->mutex);
  return replies_->duplicates;
}

// --- HeadlessBackend ------------------------------------------------------

HeadlessBackend::HeadlessBackend() : state_(std::make_shared<detail::HeadlessState>()) {}

HeadlessBackend::~HeadlessBackend() = default;

Result<> HeadlessBackend::init(const BackendSetup& setup) {
  if (state_->take_failure(Service::init)) return platform::fail("backend initialisation failed");
  setup_ = setup;
  return {};
}

int HeadlessBackend::run(std::function<void()> on_ready) {
  // on_ready runs on the calling thread before the first task.
  start(std::move(on_ready));
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_requested_ || !tasks_.empty(); });
      // Checked before the queue, so tasks still queued at quit stay for a later run.
      if (quit_requested_) {
        // Consumed, so a later run() loops again.
        quit_requested_ = false;
        return quit_code_.value_or(0);
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run outside the lock, so a task can post more tasks or call quit().
    task();
  }
}

void HeadlessBackend::quit(int exit_code) {
  std::lock_guard lock(mutex_);
  quit_requested_ = true;
  // The code of the last quit() before the loop wakes is the one returned.
  quit_code_ = exit_code;
  wake_.notify_all();
}

void HeadlessBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

void HeadlessBackend::start(std::function<void()> on_ready) {
  if (on_ready) on_ready();
}

std::optional<std::function<void()>> HeadlessBackend::take_task() {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

void HeadlessBackend::run_pending() {
  while (auto task = take_task()) (*task)();
}

bool HeadlessBackend::run_until(std::function<bool()> done, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // done() may depend on work of other threads that posts nothing, so the
  // wait wakes up now and then to ask again.
  constexpr auto kRecheck = std::chrono::milliseconds(10);
  const auto deadline = Clock::now() + timeout;
  // done() is asked before each task, so it returns as soon as it holds.
  while (!done()) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // The deadline is checked only when the queue is empty, so queued tasks keep running after
      // it passed.
      if (tasks_.empty()) {
        auto now = Clock::now();
        if (now >= deadline) return false;
        wake_.wait_until(lock, std::min(deadline, now + kRecheck), [&] { return !tasks_.empty(); });
        // Woken by the recheck interval or spuriously with nothing to run: loop back and ask
        // done() again.
        if (tasks_.empty()) continue;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  return true;
}

std::optional<int> HeadlessBackend::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

int HeadlessBackend::restart_count() const {
  std::lock_guard lock(mutex_);
  return restart_count_;
}

void HeadlessBackend::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restart_count_;
  }
  // Ends run() with code 0 after counting; restart_count() tells it apart from a plain quit.
  quit(0);
}

Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(const WindowSpec& spec,
                                                                     WindowEvents& events) {
  // The injected failure is checked before the start address is parsed.
  if (state_->take_failure(Service::window_create)) return platform::fail("window creation failed");
  auto start = start_address(spec.url);
  if (!start) return std::unexpected(std::move(start.error()));
  std::unique_ptr<NativeWindow> window(new HeadlessWindow(state_, spec, events, *std::move(start)));
  return window;
}

HeadlessWindow* HeadlessBackend::window(std::string_view label) const {
  // The first open window with that label; closed windows are skipped.
  for (HeadlessWindow* w : state_->windows)
    if (w->label() == label && !w->closed()) return w;
  return nullptr;
}

std::vector<HeadlessWindow*> HeadlessBackend::windows() const {
  return state_->windows;
}

void HeadlessBackend::set_work_area(std::optional<ScreenArea> area) {
  state_->work_area = area;
}

void HeadlessBackend::show_notification(std::string_view title, std::string_view body,
                                        Completion done) {
  Result<> outcome;
  if (state_->take_failure(Service::notification)) {
    outcome = platform::fail("notification service unavailable");
  } else {
    // Recorded only when it succeeds; done is called before returning in either case.
    notifications_.push_back(Notification{std::string(title), std::string(body)});
  }
  if (done) done(std::move(outcome));
}

void HeadlessBackend::open_url(std::string_view url, Completion done) {
  Result<> outcome;
  if (state_->take_failure(Service::open_url)) {
    outcome = platform::fail("no handler for the address");
  } else {
    opened_urls_.emplace_back(url);
  }
  if (done) done(std::move(outcome));
}

void HeadlessBackend::show_message_dialog(const MessageDialogSpec& spec,
                                          std::function<void(DialogAnswer)> on_answer) {
  // The dialog stays pending until answer_dialog() is called with its index.
  dialogs_.push_back(Dialog{spec, std::move(on_answer)});
}

std::vector<MessageDialogSpec> HeadlessBackend::dialogs() const {
  std::vector<MessageDialogSpec> specs;
  for (const Dialog& d : dialogs_) specs.push_back(d.spec);
  return specs;
}

bool HeadlessBackend::answer_dialog(std::size_t index, DialogAnswer answer) {
  // An index out of range, or a dialog already answered, gives false.
  if (index >= dialogs_.size() || !dialogs_[index].on_answer) return false;
  std::function<void(DialogAnswer)> on_answer = std::move(dialogs_[index].on_answer);
  // Cleared so a second answer to the same dialog gives false.
  dialogs_[index].on_answer = nullptr;
  std::thread::id used;
  // The handler runs on a thread of its own, joined before returning; its id is recorded so
  // callers can check that answers arrive off the calling thread.
  std::thread service([&] {
    used = std::this_thread::get_id();
    on_answer(answer);
  });
  service.join();
  dialog_answer_thread_ids_.push_back(used);
  return true;
}

std::optional<std::string> HeadlessBackend::env(std::string_view name) const {
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

void HeadlessBackend::set_env(std::string name, std::string value) {
  env_.insert_or_assign(std::move(name), std::move(value));
}

void HeadlessBackend::unset_env(std::string_view name) {
  if (auto it = env_.find(name); it != env_.end()) env_.erase(it);
}

void HeadlessBackend::fail(Service service, bool on) {
  // Stays in force until called again with false; one-shot counts are kept apart.
  state_->failing[static_cast<std::size_t>(service)] = on;
}

void HeadlessBackend::fail_next(Service service) {
  ++state_->fail_next[static_cast<std::size_t>(service)];
}

}  // namespace platform::headless

namespace platform::headless {

Result<bool> HeadlessBackend::claim_single_instance(const std::string&,
                                                    SecondLaunchHandler on_second_launch) {
  // Always reports the instance as claimed; the handler is kept for simulate_second_launch().
  second_launch_ = std::move(on_second_launch);
  return true;
}

void HeadlessBackend::simulate_second_launch(std::vector<std::string> arguments,
                                             std::string working_directory) {
  if (!second_launch_) return;
  // Captures by reference are valid because the thread is joined before the arguments go out of
  // scope.
  std::thread listener([this, &arguments, &working_directory] {
    second_launch_(std::move(arguments), std::move(working_directory));
  });
  listener.join();
}

}  // namespace platform::headless
