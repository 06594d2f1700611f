#include "platform/gtk/gtk_backend.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core/files.hpp"
#include "platform/core/this_process.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/gtk/handoff_marks.hpp"
#include "platform/plugins/instance/instance_socket.hpp"
#include "platform/url/ascii.hpp"

namespace platform::gtk {

namespace fs = std::filesystem;

namespace {

// The folder of the page bridge's web extension: beside the shared object
// (or the program) this code was loaded from.
std::optional<fs::path> extension_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&extension_folder), &info) == 0 ||
      info.dli_fname == nullptr)
    return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec) return std::nullopt;
  return file.parent_path() / bridge::kExtensionFolder;
}

std::atomic<std::thread::id> g_main_thread{};

// The executable a restart runs again; the link itself when it cannot be
// resolved.
std::string executable_to_restart() {
  auto path = running_executable();
  return path ? path->string() : std::string("/proc/self/exe");
}

// After a restart by exec, the web engine's helper processes of the previous
// image are still children of this process and become zombies, since
// nothing waits for them. Waits for those (found by name among this
// process's children, so no child the program made itself is touched): the
// exited ones now, the rest from the main loop when they exit.
void reap_leftover_children() {
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string comm = text.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != self || comm.rfind("WebKit", 0) != 0) continue;
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0) {
      g_child_watch_add(
          static_cast<GPid>(pid), [](GPid child, gint, gpointer) { g_spawn_close_pid(child); },
          nullptr);
    }
  }
  closedir(proc);
}

fs::path cache_home(const GtkBackend& backend) {
  if (auto c = backend.env("XDG_CACHE_HOME"); c && !c->empty() && (*c)[0] == '/') return *c;
  if (auto h = backend.env("HOME"); h && !h->empty() && (*h)[0] == '/')
    return fs::path(*h) / ".cache";
  return g_get_user_cache_dir();
}

const char* mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext = ascii::to_lower(path.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

void finish_local(WebKitURISchemeRequest* request, int status, const char* type, GBytes* bytes) {
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

bool on_main_thread() {
  return std::this_thread::get_id() == g_main_thread.load();
}

GtkBackend::~GtkBackend() {
  if (context_ != nullptr) g_object_unref(context_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

Result<> GtkBackend::init(const BackendSetup& setup) {
  if (initialised_) return fail("the backend is initialised already");
  if (setup.identifier.empty()) return fail("the shell has no identifier");
  g_main_thread = std::this_thread::get_id();
  identifier_ = setup.identifier;
  assets_ = setup.assets;
  argv_ = process_arguments();
  executable_ = executable_to_restart();
  reap_leftover_children();

  // One application id everywhere: the program name (the Wayland app id and
  // the X11 window's instance name) and the X11 window class are both the
  // identifier, which is also the launcher entry's id and its
  // StartupWMClass, so desktops match the window to its entry. GDK would
  // otherwise capitalise the class's first letter.
  if (g_get_prgname() == nullptr) g_set_prgname(identifier_.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");
  gdk_set_program_class(identifier_.c_str());

  // The web engine's storage goes under the program's own data and cache
  // folders, never the engine's defaults in the user's home.
  PathResolver paths([this](std::string_view name) { return env(name); }, identifier_);
  auto data = paths.app_data_dir();
  fs::path app_data = data ? *data : fs::path(g_get_user_data_dir()) / identifier_;
  fs::path app_cache = cache_home(*this) / identifier_;
  fs::path data_dir = app_data / "webview";
  fs::path cache_dir = app_cache / "webview";
  // They hold the session (cookies, storage): the user's alone, also when
  // an earlier version made them readable by others. The engine makes the
  // cookie store with the process's mask unless it exists already.
  for (const fs::path& dir : {app_data, data_dir, app_cache, cache_dir})
    (void)create_private_dir(dir);
  (void)make_private_file(data_dir / "cookies.sqlite");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The page bridge's web process half, from the folder beside the file
  // that holds this code (the backend module, or a program linking it).
  if (auto folder = extension_folder())
    webkit_web_context_set_web_extensions_directory(context_, folder->c_str());
  // Cookies outlive the process (sign-in), in the same folder.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                               (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // The shell's own pages: secure (a secure context), and local, so remote
  // pages can neither fetch nor frame them.
  webkit_web_context_register_uri_scheme(
      context_, "shell",
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkBackend*>(self)->serve_local(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "shell");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "shell");
  webkit_security_manager_register_uri_scheme_as_local(security, "shell");

  g_signal_connect(context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<GtkBackend*>(self)->download_started(download);
                   }),
                   this);

  if (const Icon* icon = setup.default_window_icon;
      icon != nullptr && icon->width > 0 && icon->height > 0 &&
      icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  initialised_ = true;
  return {};
}

void GtkBackend::serve_local(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::optional<std::vector<std::uint8_t>> body;
  std::string path;
  bool readable =
      method == nullptr || std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr); parsed != nullptr) {
    const char* host = g_uri_get_host(parsed);
    if (readable && host != nullptr && std::strcmp(host, "localhost") == 0 && assets_ != nullptr) {
      path = g_uri_get_path(parsed);
      if (path.empty() || path == "/") path = "/index.html";
      body = assets_->get(path);
      if (!body) {
        // Asset paths are stored as written; the address carries them
        // percent-encoded.
        if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr); decoded != nullptr) {
          body = assets_->get(decoded);
          g_free(decoded);
        }
      }
    }
    g_uri_unref(parsed);
  }
  if (!body) {
    static constexpr char kNotFound[] = "Not found";
    GBytes* bytes = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    finish_local(request, 404, "text/plain; charset=utf-8", bytes);
    g_bytes_unref(bytes);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  finish_local(request, 200, mime_type(path), bytes);
  g_bytes_unref(bytes);
}

int GtkBackend::run(std::function<void()> on_ready) {
  if (!initialised_) {
    std::fprintf(stderr, "the GTK backend runs only after init\n");
    return 1;
  }
  auto* ready = new std::function<void()>(std::move(on_ready));
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto& fn = *static_cast<std::function<void()>*>(data);
        if (fn) fn();
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gtk_main();
  int code = exit_code_.load();
  if (restart_requested_.exchange(false)) {
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    if (executable_.empty()) executable_ = executable_to_restart();
    if (args.empty()) args.push_back(executable_.data());
    args.push_back(nullptr);
    // Not fflush(nullptr): that also takes stdin's lock, which a thread
    // blocked reading stdin holds.
    std::fflush(stdout);
    std::fflush(stderr);
    execv(executable_.c_str(), args.data());
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  }
  return code;
}

void GtkBackend::quit(int exit_code) {
  post([this, exit_code] {
    exit_code_ = exit_code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkBackend::post(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  mark_handed_over(heap);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        mark_taken_over(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkBackend::restart() {
  restart_requested_ = true;
  quit(0);
}

std::optional<std::string> GtkBackend::env(std::string_view name) const {
  return process_env(name);
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(const WindowSpec& spec,
                                                                WindowEvents& events) {
  if (!initialised_) return fail("the backend is not initialised");
  if (!on_main_thread()) return fail("windows are made on the main thread only");
  std::shared_ptr<WindowState> state;
  auto window = make_window(*this, spec, events, state);
  if (window) {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [](const auto& w) { return w.expired(); });
    windows_.push_back(state);
  }
  return window;
}

void GtkBackend::forget_window(const WindowState* state) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [state](const auto& w) {
    auto s = w.lock();
    return !s || s.get() == state;
  });
}

std::string GtkBackend::app_name() const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (auto s = w.lock(); s && !s->title.empty()) return s->title;
  return identifier_;
}

std::unique_ptr<Backend> make_gtk_backend() {
  return std::make_unique<GtkBackend>();
}

}  // namespace platform::gtk
