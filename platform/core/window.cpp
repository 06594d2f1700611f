/*
 * Connects the native window back end to the program's handles. detail::WindowInner holds one
 * window's hooks and native window, and the back end calls it for page loads, navigation, new
 * windows, downloads, close requests, IPC and geometry changes. It reaches the app through a weak
 * pointer and gives up when that has expired. Window and WebView are handles over the same
 * WindowInner; most of their calls forward to the native window and fail once it is closed.
 * WindowBuilder collects a spec and hooks, and build() creates the native window, registers it by
 * label, then tells each plugin.
 */
#include "platform/core/app_inner.hpp"

namespace platform {

namespace detail {

namespace {
// Bounds on the per-page cache of access decisions kept by ipc.
constexpr std::size_t kRememberedDecisions = 64;
constexpr std::size_t kRememberedNameLength = 128;
}  // namespace

std::string page_origin_text(const url::Url& page) {
  auto origin = page.origin();
  if (!origin.opaque) return origin.serialize();
  if (page.has_host() && !page.host()->empty()) {
    std::string out = std::string(page.scheme()) + "://" + std::string(*page.host());
    if (page.port()) out += ":" + std::to_string(*page.port());
    return out;
  }
  return "null";
}

Result<NativeWindow*> WindowInner::window() const {
  // Fails both after destroyed() and before build() has stored the native window.
  if (closed || !native) return fail("the window `" + label + "` is closed");
  return native.get();
}

void WindowInner::page_load(PageLoadEvent event, const url::Url& url) {
  if (!page_load_hook) return;
  WebView webview(shared_from_this());
  page_load_hook(webview, url, event);
}

bool WindowInner::navigation(const url::Url& url) {
  // Without a hook every navigation is allowed.
  return navigation_hook ? navigation_hook(url) : true;
}

NewWindowResponse WindowInner::new_window(const url::Url& url, const NewWindowFeatures& features) {
  return new_window_hook ? new_window_hook(url, features) : NewWindowResponse::allow;
}

bool WindowInner::download(DownloadEvent& event) {
  if (!download_hook) return true;
  WebView webview(shared_from_this());
  return download_hook(webview, event);
}

bool WindowInner::close_requested() {
  auto inner = app.lock();
  // Once the app is gone the close is never prevented.
  if (!inner) return false;
  CloseRequest request;
  RunEvent event = WindowCloseRequested{label, &request};
  inner->deliver_run_event(event);
  // Run-event handlers receive a pointer to request and can mark it prevented before this returns.
  return request.prevented();
}

void WindowInner::destroyed() {
  // Set first, so every Window call forwarded through window() fails from here on.
  closed = true;
  if (auto inner = app.lock()) inner->window_destroyed(label);
}

WindowInner::PageFacts& WindowInner::facts_for(const url::Url& page, std::uint64_t generation) {
  const std::string& href = page.href();
  // The cache follows the page: a new href resets the origin and the decisions, while the same
  // href under a new authority generation clears only the decisions.
  if (page_facts.href != href) {
    page_facts.href = href;
    page_facts.origin = page_origin_text(page);
    page_facts.allowed.clear();
  } else if (page_facts.generation != generation) {
    page_facts.allowed.clear();
  }
  page_facts.generation = generation;
  return page_facts;
}

void WindowInner::ipc(IpcRequest request) {
  auto inner = app.lock();
  // A native window with no current URL is treated like a missing page.
  auto page = native ? native->url() : std::nullopt;
  if (!inner || !page) {
    request.reply(false, "the page is gone");
    return;
  }
  // Only the top document of the page the web view shows may call; the
  // bridge stamps each request with that document's origin.
  PageFacts& facts = facts_for(*page, inner->authority->generation());
  if (request.stamped_origin != facts.origin) {
    request.reply(false, "the request does not come from the page's origin");
    return;
  }
  // The access decision, made once per command for this page and these
  // capabilities (another page or another capability decides anew).
  acl::Decision decision;
  // A cached entry supplies only the verdict and scope, matching what is stored below.
  if (auto known = facts.allowed.find(request.command); known != facts.allowed.end()) {
    decision.allowed = known->second.allowed;
    decision.scope = known->second.scope;
  } else {
    acl::Caller caller{label, label, &*page};
    decision = inner->authority->decide(request.command, caller);
    decision.entries.clear();  // the call needs only the verdict and the scope
    // A page that invents command names cannot make the memory grow: only
    // names of a sensible length are kept, and only so many of them.
    if (request.command.size() <= kRememberedNameLength) {
      // A full cache is emptied entirely, so the 65th distinct name starts a fresh set.
      if (facts.allowed.size() >= kRememberedDecisions) facts.allowed.clear();
      facts.allowed.emplace(request.command, decision);
    }
  }
  if (!decision.allowed) {
    request.reply(false, acl::refused_text(request.command));
    return;
  }
  // Copied because request.command is moved into the Invoke but is still needed for routing and
  // the error text.
  std::string command = request.command;
  App app_handle(inner);
  Invoke call(app_handle, WebView(shared_from_this()), std::move(request.command),
              std::move(request.payload), std::move(request.reply), std::move(decision.scope));
  bool handled = false;
  // Commands with the "plugin:" prefix go to the plugins; the program's
  // handler takes only bare names.
  if (command.rfind("plugin:", 0) == 0) {
    // The first plugin that returns true handles the call; later plugins are not asked.
    for (auto& plugin : inner->plugins)
      if (!handled) handled = plugin->invoke(call);
  } else if (inner->invoke_handler) {
    handled = inner->invoke_handler(call);
  }
  // Every call ends with a reply: unhandled commands are rejected here.
  if (!handled) call.reject("Command " + command + " not found");
}

void WindowInner::geometry_changed() {
  auto inner = app.lock();
  if (!inner || closed) return;
  App app_handle(inner);
  Window window(shared_from_this());
  for (auto& plugin : inner->plugins) plugin->window_changed(app_handle, window);
}

}  // namespace detail

// --- Window -------------------------------------------------------------------

const std::string& Window::label() const {
  return inner_->label;
}

// Expands to a whole function body: fetch the native window, return its error when closed, else
// return the forwarded call's result.
#define PLATFORM_FORWARD(expr)                         \
  auto native = inner_->window();                      \
  if (!native) return std::unexpected(native.error()); \
  return (*native)->expr

Result<> Window::show() const {
  PLATFORM_FORWARD(show());
}
Result<> Window::hide() const {
  PLATFORM_FORWARD(hide());
}
Result<> Window::unminimize() const {
  PLATFORM_FORWARD(unminimize());
}
Result<> Window::set_focus() const {
  PLATFORM_FORWARD(set_focus());
}
Result<> Window::close() const {
  PLATFORM_FORWARD(close());
}
Result<bool> Window::is_visible() const {
  PLATFORM_FORWARD(is_visible());
}
Result<> Window::set_badge_count(std::optional<std::int64_t> count) const {
  PLATFORM_FORWARD(set_badge_count(count));
}
Result<WindowGeometry> Window::geometry() const {
  PLATFORM_FORWARD(geometry());
}
std::optional<ScreenArea> Window::work_area_at(int x, int y) const {
  auto native = inner_->window();
  // Without a Result type, a closed window reads as no work area.
  if (!native) return std::nullopt;
  return (*native)->work_area_at(x, y);
}
Result<> Window::apply_geometry(const WindowGeometry& geometry) const {
  PLATFORM_FORWARD(apply_geometry(geometry));
}

WebView Window::webview() const {
  return WebView(inner_);
}
App Window::app() const {
  // The App may wrap an expired, empty pointer once the app is gone.
  return App(inner_->app.lock());
}

// --- WebView --------------------------------------------------------------------

const std::string& WebView::label() const {
  return inner_->label;
}
Result<> WebView::navigate(const url::Url& url) const {
  PLATFORM_FORWARD(navigate(url));
}
Result<> WebView::eval(std::string_view script) const {
  PLATFORM_FORWARD(eval(script));
}

#undef PLATFORM_FORWARD

std::optional<url::Url> WebView::url() const {
  // Reads the native window directly, without the closed check that window() makes.
  return inner_->native ? inner_->native->url() : std::nullopt;
}
Window WebView::window() const {
  return Window(inner_);
}
App WebView::app() const {
  return App(inner_->app.lock());
}

// --- WindowBuilder ----------------------------------------------------------------

WindowBuilder::WindowBuilder(const App& app, std::string label, WebviewUrl url) : app_(app.inner_) {
  spec_.label = std::move(label);
  spec_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string title) {
  spec_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  spec_.inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  spec_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::center() {
  spec_.center = true;
  return *this;
}
WindowBuilder& WindowBuilder::disable_drag_drop_handler() {
  spec_.drag_drop_handler = false;
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
  navigation_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
  new_window_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHook hook) {
  download_ = std::move(hook);
  return *this;
}

Result<Window> WindowBuilder::build() {
  auto& app = *app_;
  {
    std::lock_guard lock(app.windows_mutex);
    // Checked before the back end is asked, so a duplicate label fails without creating a native
    // window.
    if (app.windows.contains(spec_.label))
      return fail("a window with the label `" + spec_.label + "` already exists");
  }
  auto inner = std::make_shared<detail::WindowInner>();
  inner->app = app_;
  inner->label = spec_.label;
  inner->page_load_hook = std::move(page_load_);
  inner->navigation_hook = std::move(navigation_);
  inner->new_window_hook = std::move(new_window_);
  // The hooks are moved out, so a second build() on this builder would have none.
  inner->download_hook = std::move(download_);
  // The app's init scripts are copied into the spec at build time.
  spec_.init_scripts = app.init_scripts;
  // The back end receives inner so it can call the hooks; inner->native is only set once this
  // returns, so until then window() fails and ipc replies that the page is gone.
  auto native = app.backend->create_window(spec_, *inner);
  if (!native) return std::unexpected(native.error());
  inner->native = std::move(*native);
  {
    std::lock_guard lock(app.windows_mutex);
    app.windows.emplace(spec_.label, inner);
  }
  Window window(inner);
  App app_handle(app_);
  // Plugins hear of the window only after it is registered under its label.
  for (auto& plugin : app.plugins) plugin->window_created(app_handle, window);
  return window;
}

}  // namespace platform
