// The application shell: a builder that collects plugins, managed state, the
// command handler and the set-up step; the application handle; windows and
// their web views; page commands; application events and run events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/acl/authority.hpp"
#include "platform/core/backend.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/core/json.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/runtime.hpp"
#include "platform/core/window_types.hpp"

namespace platform {

namespace detail {
struct AppInner;
struct WindowInner;
}  // namespace detail

class App;
class WebView;

// Writes "<message>\n" to standard error and ends the process with status
// 101: the stop for start-up failures and broken invariants.
[[noreturn]] void stop(std::string_view message);

// --- run events ---------------------------------------------------------

class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct ReadyEvent {};
struct WindowCloseRequested {
  std::string label;
  CloseRequest* request;
};
// The user asked for the program again (a click on its launcher icon, or a
// second launch).
struct ReopenEvent {
  bool has_visible_windows = false;
};
struct ExitEvent {
  int code = 0;
};
using RunEvent = std::variant<ReadyEvent, WindowCloseRequested, ReopenEvent, ExitEvent>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// --- windows ------------------------------------------------------------

class Window {
 public:
  const std::string& label() const;
  Result<> show() const;
  Result<> hide() const;
  Result<> unminimize() const;
  Result<> set_focus() const;
  Result<> close() const;
  Result<bool> is_visible() const;
  Result<> set_badge_count(std::optional<std::int64_t> count) const;
  // Position, size and state flags; main thread only.
  Result<WindowGeometry> geometry() const;
  Result<> apply_geometry(const WindowGeometry& geometry) const;
  std::optional<ScreenArea> work_area_at(int x, int y) const;
  WebView webview() const;
  App app() const;

 private:
  friend class App;
  friend struct detail::AppInner;
  friend struct detail::WindowInner;
  friend class WindowBuilder;
  friend class WebView;
  explicit Window(std::shared_ptr<detail::WindowInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::WindowInner> inner_;
};

class WebView {
 public:
  // Each window has one web view, labelled like its window.
  const std::string& label() const;
  Result<> navigate(const url::Url& url) const;
  Result<> eval(std::string_view script) const;
  std::optional<url::Url> url() const;
  Window window() const;
  App app() const;

 private:
  friend class App;
  friend class Window;
  friend struct detail::WindowInner;
  explicit WebView(std::shared_ptr<detail::WindowInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<detail::WindowInner> inner_;
};

using PageLoadHook = std::function<void(WebView&, const url::Url&, PageLoadEvent)>;
using NavigationHook = std::function<bool(const url::Url&)>;
using NewWindowHook = std::function<NewWindowResponse(const url::Url&, NewWindowFeatures)>;
using DownloadHook = std::function<bool(WebView&, DownloadEvent&)>;

class WindowBuilder {
 public:
  WindowBuilder(const App& app, std::string label, WebviewUrl url);
  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& center();
  // Without the shell's own drag-and-drop handler, dropped items reach the
  // page.
  WindowBuilder& disable_drag_drop_handler();
  WindowBuilder& on_page_load(PageLoadHook hook);
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& on_new_window(NewWindowHook hook);
  WindowBuilder& on_download(DownloadHook hook);
  // Fails when a window with the label exists or the backend cannot make it.
  Result<Window> build();

 private:
  std::shared_ptr<detail::AppInner> app_;
  WindowSpec spec_;
  PageLoadHook page_load_;
  NavigationHook navigation_;
  NewWindowHook new_window_;
  DownloadHook download_;
};

// --- page commands -------------------------------------------------------

class Invoke {
 public:
  Invoke(App app, WebView webview, std::string command, InvokePayload payload,
         std::function<void(bool, Json)> reply, acl::ScopeValues scope = {});
  ~Invoke();
  Invoke(const Invoke&) = delete;
  Invoke& operator=(const Invoke&) = delete;

  const std::string& command() const { return command_; }
  const InvokePayload& payload() const { return payload_; }
  App app() const;
  const WebView& webview() const;
  // The scope values the access decision granted the call with.
  const acl::ScopeValues& scope() const { return scope_; }

  // Reads one argument by its key from the call's JSON object; the error is
  // the page's failure text "invalid args `key` for command `name`: reason".
  std::expected<std::string, std::string> string_arg(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32_arg(std::string_view key) const;

  void resolve(Json value);
  void reject(std::string message);
  bool answered() const { return !reply_; }
  // Takes the answer out of the call, for a handler that answers later
  // (when an asynchronous service has answered): call the result once with
  // ok and the value, or false and the error text.
  std::function<void(bool, Json)> defer();

 private:
  std::expected<const Json*, std::string> raw_arg(std::string_view key) const;
  std::string invalid_args(std::string_view key, std::string_view reason) const;

  std::shared_ptr<detail::AppInner> app_;
  std::unique_ptr<WebView> webview_;
  std::string command_;
  InvokePayload payload_;
  std::function<void(bool, Json)> reply_;
  acl::ScopeValues scope_;
};

// True when the handler took the command (and answered it).
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<Result<>(App&)>;

// --- plugins ------------------------------------------------------------

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called when the shell is built, in registration order, with the
  // plugin's entry of the plugin settings (null when it has none).
  virtual Result<> start(App& app, const Json& settings) = 0;
  // A window was made (before WindowBuilder::build returns it).
  virtual void window_created(App& app, const Window& window) {
    (void)app;
    (void)window;
  }
  // A window moved, was resized or changed its state flags.
  virtual void window_changed(App& app, const Window& window) {
    (void)app;
    (void)window;
  }
  // The event loop ended; the program is about to exit.
  virtual void exiting(App& app) { (void)app; }
  // A page command with the "plugin:" prefix that the access decision
  // allowed; true when the plugin took it (and answered it).
  virtual bool invoke(Invoke& call) {
    (void)call;
    return false;
  }
};

// --- application --------------------------------------------------------

using ListenerId = std::uint64_t;
using EventListener = std::function<void(const std::string& payload)>;

class App {
 public:
  // Managed state: one value per type.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  template <class T>
  T& state() const {
    T* value = try_state<T>();
    if (value == nullptr) stop("state requested before it was managed");
    return *value;
  }

  std::optional<Window> get_window(std::string_view label) const;

  // Parses a capability's JSON text, resolves it against the manifests and
  // merges it into the authority. A text that does not parse or resolve
  // stops the program.
  void add_capability(std::string_view capability_json) const;

  // Application events: listeners run on the main thread, for every event of
  // that name, from any source.
  ListenerId listen(std::string event, EventListener listener) const;
  void unlisten(ListenerId id) const;
  void emit(std::string_view event, std::string payload) const;

  // Runs `task` on the main thread; callable from any thread.
  void run_on_main_thread(std::function<void()> task) const;
  // Delivers a run event to the run-event handler on the main thread.
  void dispatch_run_event(RunEvent event) const;

  TaskRuntime& runtime() const;
  const PathResolver& path() const;
  const PackageDetails& package_info() const;
  const ShellConfig& config() const;
  const Assets& assets() const;
  acl::AuthorityStore& authority() const;
  Backend& backend() const;
  std::vector<std::string> preferred_languages() const;

  template <class P>
  P* plugin() const {
    for (Plugin* p : plugins())
      if (auto* found = dynamic_cast<P*>(p)) return found;
    return nullptr;
  }
  std::vector<Plugin*> plugins() const;

  // Ends the event loop with the code.
  void exit(int code) const;
  // Ends the event loop and starts the program again.
  void restart() const;

  // Runs the event loop on the calling (main) thread with the run-event
  // handler; the set-up step runs first, from inside the loop. Returns the
  // exit code.
  int run(RunEventHandler handler);
  // What run() does from inside the loop, for backends driven step by step
  // (tests): installs the handler and runs the set-up step.
  void start(RunEventHandler handler);

 private:
  friend class Builder;
  friend class Window;
  friend class WebView;
  friend class WindowBuilder;
  friend class Invoke;
  friend class WeakApp;
  friend struct detail::AppInner;
  friend struct detail::WindowInner;
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  void* find_state(std::type_index type) const;
  std::shared_ptr<detail::AppInner> inner_;
};

// A handle that does not keep the application alive: what plugins hold, as
// the application owns them. `lock` gives the application while it exists.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app) : inner_(app.inner_) {}
  std::optional<App> lock() const {
    if (auto inner = inner_.lock()) return App(std::move(inner));
    return std::nullopt;
  }
  bool expired() const { return inner_.expired(); }

 private:
  std::weak_ptr<detail::AppInner> inner_;
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    return manage_erased(typeid(T), std::shared_ptr<void>(value, value.get()));
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // A shell clock other than the system's (tests make waits instant).
  Builder& clock(std::shared_ptr<Clock> clock);

  // Starts the plugins in registration order, then the backend.
  Result<App> build(GeneratedContext context);

  std::vector<std::string> plugin_names() const;

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::AppInner> inner_;
};

}  // namespace platform
