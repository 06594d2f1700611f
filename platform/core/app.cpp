/*
 * Builds and runs the application around one shared AppInner that every App handle points to.
 * Builder fills it with plugins, state, handlers and a clock. build() then moves the generated
 * context in, creates the authority store, task runtime and path resolver, starts each plugin in
 * order and initialises the backend. run() hands control to the backend's event loop, which calls
 * ready() from inside it to run the set-up hook and send the Ready event; once the loop ends,
 * plugins hear exiting and the Exit event follows. Main-thread work is posted to the backend.
 */
#include "platform/core/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/core/app_inner.hpp"

namespace platform {

// std::_Exit runs no destructors or exit handlers, and whether it flushes streams is left to the
// implementation, hence the explicit flush first.
void stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

namespace detail {

AppInner::~AppInner() {
  // Jobs on the runtime go first: they may use any other member. (When the
  // last job lets go of the application, this runs on its worker, which the
  // runtime then leaves to end by itself.)
  runtime.reset();
  // The windows before the backend that made them.
  windows.clear();
  // The backend's own threads, such as the single-instance listener, end
  // before the plugins and state they call into.
  backend.reset();
  plugins.clear();
}

void AppInner::deliver_run_event(RunEvent& event) {
  if (!run_handler) return;
  // shared_from_this requires the AppInner to be owned by a shared_ptr, which Builder's
  // make_shared provides.
  App app(shared_from_this());
  run_handler(app, event);
}

void AppInner::ready() {
  if (setup_hook) {
    App app(shared_from_this());
    auto result = setup_hook(app);
    // A failing set-up hook ends the process with status 101, so the Ready event is sent only
    // after a successful set-up.
    if (!result)
      stop("Failed to setup app: error encountered during setup hook: " + result.error().message);
  }
  RunEvent event = ReadyEvent{};
  deliver_run_event(event);
}

void AppInner::window_destroyed(const std::string& label) {
  bool none_left;
  {
    std::lock_guard lock(windows_mutex);
    windows.erase(label);
    // The emptiness is read under the same lock as the erase, and quit is called only after the
    // lock is released.
    none_left = windows.empty();
  }
  // As a desktop shell does by default, the program ends with its last
  // window.
  if (none_left && backend) backend->quit(0);
}

}  // namespace detail

// --- App ------------------------------------------------------------------

void* App::find_state(std::type_index type) const {
  auto it = inner_->state.find(type);
  return it == inner_->state.end() ? nullptr : it->second.get();
}

std::optional<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(inner_->windows_mutex);
  auto it = inner_->windows.find(label);
  // A window still filed but marked closed is reported as absent.
  if (it == inner_->windows.end() || it->second->closed) return std::nullopt;
  return Window(it->second);
}

void App::add_capability(std::string_view capability_json) const {
  auto added = inner_->authority->add_capability(capability_json);
  if (!added) stop(added.error().message);
}

ListenerId App::listen(std::string event, EventListener listener) const {
  std::lock_guard lock(inner_->listeners_mutex);
  // Ids come from a counter bumped under the listeners lock, so each call gets a distinct id.
  ListenerId id = inner_->next_listener++;
  inner_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void App::unlisten(ListenerId id) const {
  std::lock_guard lock(inner_->listeners_mutex);
  inner_->listeners.erase(id);
}

void App::emit(std::string_view event, std::string payload) const {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(inner_->listeners_mutex);
    // Matching listeners are copied under the lock and called later on the main thread without it.
    // A listener removed after emit still gets this payload, and a listener may itself call listen
    // or unlisten.
    for (const auto& [id, entry] : inner_->listeners)
      if (entry.first == event) targets.push_back(entry.second);
  }
  if (targets.empty()) return;
  inner_->backend->post([targets = std::move(targets), payload = std::move(payload)] {
    for (const auto& listener : targets) listener(payload);
  });
}

void App::run_on_main_thread(std::function<void()> task) const {
  inner_->backend->post(std::move(task));
}

void App::dispatch_run_event(RunEvent event) const {
  std::weak_ptr<detail::AppInner> weak = inner_;
  // The event is copied into the task, and if the application is gone by the time the task runs,
  // the event is dropped. The lambda is mutable because deliver_run_event takes the event by
  // non-const reference.
  inner_->backend->post([weak, event]() mutable {
    if (auto inner = weak.lock()) inner->deliver_run_event(event);
  });
}

TaskRuntime& App::runtime() const {
  return *inner_->runtime;
}
const PathResolver& App::path() const {
  return *inner_->paths;
}
const PackageDetails& App::package_info() const {
  return inner_->package;
}
const ShellConfig& App::config() const {
  return inner_->config;
}
const Assets& App::assets() const {
  return inner_->assets;
}
acl::AuthorityStore& App::authority() const {
  return *inner_->authority;
}
Backend& App::backend() const {
  return *inner_->backend;
}

std::vector<std::string> App::preferred_languages() const {
  const Backend& backend = *inner_->backend;
  return platform::preferred_languages(
      [&backend](std::string_view name) { return backend.env(name); });
}

std::vector<Plugin*> App::plugins() const {
  std::vector<Plugin*> out;
  for (const auto& p : inner_->plugins) out.push_back(p.get());
  return out;
}

void App::exit(int code) const {
  inner_->backend->quit(code);
}
void App::restart() const {
  inner_->backend->restart();
}

void App::start(RunEventHandler handler) {
  inner_->run_handler = std::move(handler);
  inner_->ready();
}

int App::run(RunEventHandler handler) {
  inner_->run_handler = std::move(handler);
  std::weak_ptr<detail::AppInner> weak = inner_;
  // The backend is owned by AppInner, so the loop's callback holds only a weak pointer. The
  // handler is installed before the loop so that ready()'s Ready event reaches it.
  int code = inner_->backend->run([weak] {
    if (auto inner = weak.lock()) inner->ready();
  });
  {
    App app(inner_);
    // Plugins hear exiting in registration order, before the Exit event carrying the loop's code.
    for (auto& plugin : inner_->plugins) plugin->exiting(app);
  }
  RunEvent exit_event = ExitEvent{code};
  inner_->deliver_run_event(exit_event);
  return code;
}

// --- Builder ----------------------------------------------------------------

Builder::Builder(std::unique_ptr<Backend> backend) : inner_(std::make_shared<detail::AppInner>()) {
  inner_->backend = std::move(backend);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  inner_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // try_emplace keeps the first value managed for a type; managing the same type again leaves the
  // earlier value in place.
  inner_->state.try_emplace(type, std::move(value));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  inner_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  inner_->setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::clock(std::shared_ptr<Clock> clock) {
  inner_->clock = std::move(clock);
  return *this;
}

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : inner_->plugins) names.emplace_back(p->name());
  return names;
}

Result<App> Builder::build(GeneratedContext context) {
  auto& inner = *inner_;
  if (!inner.backend) return fail("the shell has no backend");
  inner.config = std::move(context.config);
  inner.assets = std::move(context.assets);
  inner.default_window_icon = std::move(context.default_window_icon);
  inner.package = std::move(context.package);
  // Global API scripts are installed only when the config asks for them and the context supplies
  // them.
  if (inner.config.app.with_global_api && context.global_api_scripts)
    inner.init_scripts = std::move(*context.global_api_scripts);
  inner.authority = std::make_unique<acl::AuthorityStore>(std::move(context.authority));
  inner.runtime = std::make_unique<TaskRuntime>(inner.clock);
  Backend* backend = inner.backend.get();
  // The resolver reads environment variables through a raw backend pointer, which stays valid
  // while AppInner owns the backend.
  inner.paths = std::make_unique<PathResolver>(
      [backend](std::string_view name) { return backend->env(name); }, inner.config.identifier);

  App app(inner_);
  for (auto& plugin : inner.plugins) {
    auto settings = inner.config.plugins.find(std::string(plugin->name()));
    // A function-local static, so the reference passed to start outlives the call.
    static const Json null_settings;
    auto started = plugin->start(
        app, settings == inner.config.plugins.end() ? null_settings : settings->second);
    // The first plugin that fails ends the build: later plugins are not started and the backend is
    // not initialised.
    if (!started)
      return fail("plugin " + std::string(plugin->name()) +
                  " failed to start: " + started.error().message);
  }
  BackendSetup setup;
  setup.identifier = inner.config.identifier;
  setup.assets = &inner.assets;
  setup.default_window_icon = inner.default_window_icon ? &*inner.default_window_icon : nullptr;
  if (auto ready = backend->init(setup); !ready) return std::unexpected(ready.error());
  return app;
}

}  // namespace platform
