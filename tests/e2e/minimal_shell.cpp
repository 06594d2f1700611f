// A small program on the platform API with the GTK backend, standing in for
// the product in the end-to-end tests: one window "main", a test command
// `echo` (answers its payload) and `report` (prints its payload), granted by
// capabilities given on the command line.
//
// It prints what happens as JSON lines on stdout ({"event": ...}) and takes
// commands as JSON lines on stdin ({"id": N, "cmd": "...", ...}), answering
// each with {"event":"result","id":N,"ok":...,"value":...}.
//
//   e2e_shell (--url URL | --app-path PATH) [--title T] [--size WxH] [--min WxH]
//             [--center] [--grant PATTERN=cmd,cmd]... [--grant-local cmd,cmd]
//             [--deny-navigation TEXT]... [--download-dir DIR] [--reserve-downloads]
//             [--refuse-close]
//             [--scripts DIR] [--no-drag-drop-handler]
#include <brotli/encode.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/app.hpp"
#include "platform/gtk/gtk_backend.hpp"

namespace {

using namespace platform;
namespace fs = std::filesystem;

// Serializes whole lines on stdout, since `emit` is also called from the callbacks of desktop
// services and dialogs, which may run off the main thread.
std::mutex g_out_mutex;
// Set first thing in `main`, so that callbacks can report in `on_main_thread` whether they ran on
// the thread that started the program.
std::thread::id g_main_thread;

// Writes one JSON object per line. The `replace` handler puts a replacement character in place of
// invalid UTF-8 (for example from a page URL) instead of throwing. `std::endl` flushes, so the
// test reading the pipe sees each line as soon as it is written.
void emit(Json line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// The page side of the bridge for pages of this test program: invoke(cmd,
// payload) hands the request to the backend's native entry point, taken at
// document start, and settles on the matching reply. raw(text, ...) hands
// the texts over as they are (what a hostile caller could send) and
// settles with the replies that no invoke waits for, once there are as many
// as texts; strayCount() counts the replies no call of the page waited for.
constexpr const char* kPageScript = R"JS((() => {
  // Taken at document start, so later changes by the page do not matter.
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const apply = Reflect.apply;
  const Box = Promise;
  const waiting = new Map();
  const strays = [];
  let strayWaiter = null;
  // Ids of invoke, apart from the ones the tests write into raw texts.
  let next = 1000000;
  const settle = (reply) => {
    const waiter = waiting.get(reply.id);
    if (waiter) {
      waiting.delete(reply.id);
      if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
      return;
    }
    strays.push(reply);
    if (strayWaiter && strays.length >= strayWaiter.count) {
      const w = strayWaiter;
      strayWaiter = null;
      w.resolve(strays.splice(0, w.count));
    }
  };
  const receive = (text) => { for (const reply of parse(text)) settle(reply); };
  const entry = window.__shell_bridge;
  const post = typeof entry === 'function' ? entry(receive) : null;
  let queue = null;
  const send = (text) => {
    if (queue === null) {
      queue = [];
      queueMicrotask(() => { const batch = queue; queue = null; apply(post, undefined, batch); });
    }
    queue.push(text);
  };
  const invoke = (cmd, payload = {}) => new Box((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    send(stringify({ id, cmd, payload }));
  });
  const raw = (...texts) => new Box((resolve) => {
    strayWaiter = { count: texts.length, resolve };
    apply(post, undefined, texts);
  });
  const strayCount = () => strays.length;
  Object.defineProperty(window, '__shell', { value: Object.freeze({ invoke, raw, strayCount }) });
})();
)JS";

// The page the asset table serves as `/index.html` when the program is started with `--app-path`.
// It is stored brotli-compressed, not as this text.
constexpr const char* kLocalPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Local page</title>
<style>body{font-family:sans-serif;background:#2a9d8f;color:#fff;padding:24px}</style></head>
<body><h1 id="mark">Local page ✓ — shell</h1><p>Served from the asset table.</p></body></html>
)HTML";

// Compresses the whole text in one call and aborts the program if compression fails.
std::vector<std::uint8_t> brotli(std::string_view text) {
  // Allocates the encoder's worst-case size plus a margin. `size` goes in as the room available
  // and comes back as the number of bytes written.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             out.data()))
    std::abort();
  // Trims the buffer to the bytes actually written.
  out.resize(size);
  return out;
}

// Drops empty parts: "echo,,report," gives {"echo", "report"}, and an empty text gives no parts.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Holds what the command line asked for. `main` requires either `url` or `app_path`; when both are
// given, `app_path` wins in setup.
struct Options {
  std::optional<std::string> url;
  std::optional<std::string> app_path;
  std::string title = "Quillmere E2E";
  std::optional<std::pair<double, double>> size;
  std::optional<std::pair<double, double>> min_size;
  bool center = false;
  bool refuse_close = false;
  bool drag_drop_handler = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> grants;
  std::vector<std::string> local_grants;
  std::vector<std::string> deny_navigation;
  std::optional<fs::path> download_dir;
  // The hook creates the destination itself and hands it over as reserved.
  bool reserve_downloads = false;
  std::optional<fs::path> scripts_dir;
};

// Splits "WxH" at the first 'x': "800x600" gives {800, 600}. Without an 'x', find returns npos,
// `npos + 1` wraps to 0, and both halves are the whole text, so "800" gives {800, 800}.
// `std::stod` throws on text that is not a number.
std::pair<double, double> parse_size(const std::string& text) {
  auto x = text.find('x');
  return {std::stod(text.substr(0, x)), std::stod(text.substr(x + 1))};
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value and advances `i` past it, so the value is never read as
    // an option. A missing value ends the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--url")
      o.url = value();
    else if (a == "--app-path")
      o.app_path = value();
    else if (a == "--title")
      o.title = value();
    else if (a == "--size")
      o.size = parse_size(value());
    else if (a == "--min")
      o.min_size = parse_size(value());
    else if (a == "--center")
      o.center = true;
    else if (a == "--refuse-close")
      o.refuse_close = true;
    else if (a == "--no-drag-drop-handler")
      o.drag_drop_handler = false;
    else if (a == "--grant") {
      std::string v = value();
      auto eq = v.rfind('=');
      o.grants.emplace_back(v.substr(0, eq), split(v.substr(eq + 1), ','));
    } else if (a == "--grant-local")
      o.local_grants = split(value(), ',');
    else if (a == "--deny-navigation")
      o.deny_navigation.push_back(value());
    else if (a == "--download-dir")
      o.download_dir = value();
    else if (a == "--reserve-downloads")
      o.reserve_downloads = true;
    else if (a == "--scripts")
      o.scripts_dir = value();
    else {
      // Any unrecognised argument, including a stray value, ends the program with status 2, the
      // same as a missing value.
      std::cerr << "unknown option " << a << "\n";
      std::exit(2);
    }
  }
  return o;
}

// The page scripts: the program's own when a folder of them is given (read
// in name order), else the small page side above.
std::vector<std::string> page_scripts(const Options& o) {
  // Without `--scripts`, the built-in page side is the only script.
  if (!o.scripts_dir) return {kPageScript};
  // Only files ending in ".js" directly in the folder are taken; subfolders are not searched.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(*o.scripts_dir))
    if (entry.path().extension() == ".js") files.push_back(entry.path());
  // Sorting by path gives a fixed order, so "01-bridge.js" runs before "02-page.js".
  std::sort(files.begin(), files.end());
  std::vector<std::string> scripts;
  for (const auto& f : files) {
    std::ifstream in(f);
    scripts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return scripts;
}

// Fills in the configuration, one asset and the permission manifest. The asset's span refers to
// `local_page` without copying it, which is why `main` keeps that buffer in a static.
GeneratedContext make_context(const Options& o, const std::vector<std::uint8_t>& local_page) {
  GeneratedContext ctx;
  ctx.config.product_name = "Quillmere E2E";
  ctx.config.version = "0.0.1";
  ctx.config.identifier = "com.quillmere.e2e";
  ctx.config.app.with_global_api = true;
  ctx.package.name = "Quillmere E2E";
  ctx.package.version = *SemVer::parse("0.0.1");
  ctx.global_api_scripts = page_scripts(o);
  EmbeddedAssetTable table;
  // The asset table holds the page under "/index.html", which is what the `--app-path` start
  // resolves to.
  table.assets.emplace("/index.html", std::span<const std::uint8_t>(local_page));
  ctx.assets = Assets(std::move(table));
  acl::PermissionManifest manifest;
  // Defines one allow permission per test command, each allowing only that command. The
  // capabilities added in setup grant these permissions by their allow identifiers.
  for (const char* c : {"echo", "echo_later", "report", "secret", "hold", "release"}) {
    acl::Permission allow;
    allow.identifier = acl::allow_identifier(c);
    allow.commands_allow = {c};
    manifest.permissions.emplace(allow.identifier, allow);
  }
  ctx.authority.manifests.emplace(std::string(acl::kAppManifest), std::move(manifest));
  // A small square icon, so the default window icon path runs.
  Icon icon;
  icon.width = icon.height = 16;
  // 16 × 16 pixels of 4 RGBA bytes each gives 1024 bytes of one solid colour.
  for (int i = 0; i < 16 * 16; ++i) icon.rgba.insert(icon.rgba.end(), {230, 57, 70, 255});
  ctx.default_window_icon = std::move(icon);
  return ctx;
}

// Turns command names into the allow identifiers defined in `make_context`, for a capability's
// permission list.
Json permissions_of(const std::vector<std::string>& commands) {
  Json list = Json::array();
  for (const auto& c : commands) list.push_back(acl::allow_identifier(c));
  return list;
}

Json path_json(const std::optional<fs::path>& p) {
  return p ? Json(p->string()) : Json(nullptr);
}

// Only windows of type `GTK_WINDOW_TOPLEVEL` are looked at, so popups are skipped. For `true`, it
// returns the first message dialog. For `false`, it returns the first window that is not a dialog
// at all; if only plain dialogs match, it returns the last of them. It returns null when nothing
// matches.
GtkWindow* find_toplevel(bool message_dialog) {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // Skips popup windows such as menus and tooltips.
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (GTK_IS_MESSAGE_DIALOG(w) == message_dialog) {
      found = w;
      if (message_dialog || !GTK_IS_DIALOG(w)) break;
    }
  }
  // Only the list is freed here, because the windows in it are not owned by this code.
  g_list_free(list);
  return found;
}

// Lists the titles of the visible toplevels, with "" for a window that has no title.
Json visible_toplevels() {
  Json titles = Json::array();
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (!gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    const char* t = gtk_window_get_title(w);
    titles.push_back(t != nullptr ? t : "");
  }
  g_list_free(list);
  return titles;
}

// Walks the widget tree depth-first and records the text of every button whose child is a label.
// Buttons are not searched further, and a button with any other child adds nothing.
void collect_button_labels(GtkWidget* widget, Json& out) {
  if (GTK_IS_BUTTON(widget)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child != nullptr && GTK_IS_LABEL(child))
      out.push_back(gtk_label_get_text(GTK_LABEL(child)));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next)
      collect_button_labels(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

// The desktop services answer later: their result line is printed when
// the service has answered (or its time limit passed). True when `cmd` was
// one of them.
bool run_async_command(App& app, const Json& cmd) {
  const std::string name = cmd.value("cmd", "");
  if (name != "notify" && name != "open_url") return false;
  // Captures only the command id, so the answer can come later from any thread. A failure's
  // message becomes the value; success gives null.
  auto done = [id = cmd.value("id", 0)](Result<> outcome) {
    Json result = {{"event", "result"}, {"id", id}, {"ok", outcome.has_value()}};
    result["value"] = outcome ? Json(nullptr) : Json(outcome.error().message);
    // Tells the test which thread the service's answer arrived on.
    result["on_main_thread"] = std::this_thread::get_id() == g_main_thread;
    emit(result);
  };
  if (name == "notify") {
    app.backend().show_notification(cmd.value("title", ""), cmd.value("body", ""), done);
  } else {
    app.backend().open_url(cmd.value("url", ""), done);
  }
  return true;
}

// Runs one stdin command on the main thread; the result goes to stdout.
Json run_command(App& app, const Json& cmd) {
  const std::string name = cmd.value("cmd", "");
  // The window may be missing. Only the commands that need it throw "no window", which the reader
  // thread turns into `ok: false`.
  auto window = app.get_window("main");
  auto need_window = [&]() -> Window& {
    if (!window) throw std::runtime_error("no window");
    return *window;
  };
  // Turns a failed `Result` into an exception carrying its message; success yields null as the
  // value.
  auto check = [](const Result<>& r) -> Json {
    if (!r) throw std::runtime_error(r.error().message);
    return nullptr;
  };
  if (name == "eval")
    return check(need_window().webview().eval(cmd.at("script").get<std::string>()));
  if (name == "navigate") {
    auto target = url::parse(cmd.at("url").get<std::string>());
    if (!target) throw std::runtime_error("bad url");
    return check(need_window().webview().navigate(*target));
  }
  if (name == "show") return check(need_window().show());
  if (name == "hide") return check(need_window().hide());
  if (name == "focus") return check(need_window().set_focus());
  if (name == "unminimize") return check(need_window().unminimize());
  if (name == "close") return check(need_window().close());
  if (name == "visible") {
    auto v = need_window().is_visible();
    if (!v) throw std::runtime_error(v.error().message);
    return *v;
  }
  if (name == "url") {
    auto u = need_window().webview().url();
    return u ? Json(u->href()) : Json(nullptr);
  }
  if (name == "badge") {
    std::optional<std::int64_t> count;
    // A null count is passed on as no count at all.
    if (!cmd.at("count").is_null()) count = cmd.at("count").get<std::int64_t>();
    return check(need_window().set_badge_count(count));
  }
  if (name == "dialog") {
    MessageDialogSpec spec;
    spec.title = cmd.value("title", "");
    spec.message = cmd.value("message", "");
    if (cmd.contains("ok")) spec.ok_label = cmd.at("ok").get<std::string>();
    if (cmd.contains("cancel")) spec.cancel_label = cmd.at("cancel").get<std::string>();
    // The result line returns null at once. The user's answer is printed later as its own
    // `dialog_answer` event.
    app.backend().show_message_dialog(spec, [](DialogAnswer answer) {
      // Indexed by the answer's numeric value, in the order ok, cancel, dismissed.
      const char* names[] = {"ok", "cancel", "dismissed"};
      emit({{"event", "dialog_answer"},
            {"answer", names[static_cast<int>(answer)]},
            {"on_main_thread", std::this_thread::get_id() == g_main_thread}});
    });
    return nullptr;
  }
  // --- what a user or the desktop does, done through GTK directly ---
  if (name == "user_close") {
    GtkWindow* w = find_toplevel(false);
    if (w == nullptr) throw std::runtime_error("no toplevel");
    gtk_window_close(w);
    return nullptr;
  }
  if (name == "toplevels") return visible_toplevels();
  if (name == "position") {
    // Reports the position and size as GTK sees them for the first non-dialog toplevel.
    GtkWindow* w = find_toplevel(false);
    if (w == nullptr) throw std::runtime_error("no toplevel");
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
    return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  }
  if (name == "dialog_buttons") {
    GtkWindow* d = find_toplevel(true);
    if (d == nullptr) throw std::runtime_error("no dialog");
    Json labels = Json::array();
    collect_button_labels(GTK_WIDGET(d), labels);
    const char* title = gtk_window_get_title(d);
    return Json{{"title", title ? title : ""}, {"buttons", labels}};
  }
  if (name == "dialog_respond") {
    GtkWindow* d = find_toplevel(true);
    if (d == nullptr) throw std::runtime_error("no dialog");
    std::string r = cmd.at("response").get<std::string>();
    // "close" closes the dialog window itself. "ok" gives the OK response, and any other value
    // gives Cancel.
    if (r == "close") {
      gtk_window_close(d);
    } else {
      gtk_dialog_response(GTK_DIALOG(d), r == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    }
    return nullptr;
  }
  if (name == "restart") {
    app.restart();
    return nullptr;
  }
  if (name == "quit") {
    // The exit code defaults to 0 when the command gives none.
    app.exit(cmd.value("code", 0));
    return nullptr;
  }
  throw std::runtime_error("unknown command " + name);
}

}  // namespace

int main(int argc, char** argv) {
  // Must be set before anything else runs, because every `on_main_thread` comparison uses it.
  g_main_thread = std::this_thread::get_id();
  Options options = parse_options(argc, argv);
  if (!options.url && !options.app_path) {
    std::cerr << "give --url or --app-path\n";
    return 2;
  }
  // The static lives for the whole process, so the asset table's view of these bytes stays valid
  // while the app runs.
  static const std::vector<std::uint8_t> local_page = brotli(kLocalPage);

  Builder builder(gtk::make_gtk_backend());
  // Answers of "hold" calls, given when a "release" call comes (main
  // thread only).
  std::vector<std::pair<std::function<void(bool, Json)>, Json>> held;
  // Returns true for the commands it answers now or later, and false for any other command.
  builder.invoke_handler([&held](Invoke& call) {
    // A JSON payload passes as is. A binary payload is shown as {"bytes": [...]}, so both kinds
    // can be printed and echoed.
    const Json payload = std::holds_alternative<Json>(call.payload())
                             ? std::get<Json>(call.payload())
                             : Json{{"bytes", std::get<std::vector<std::uint8_t>>(call.payload())}};
    emit({{"event", "ipc"},
          {"command", call.command()},
          {"payload", payload},
          {"page", call.webview().url() ? call.webview().url()->href() : ""}});
    // "echo" answers with the same payload it received.
    if (call.command() == "echo") {
      call.resolve(payload);
      return true;
    }
    if (call.command() == "echo_later") {
      // Answered from another thread, and then again: the page gets the
      // first answer only.
      auto reply = call.defer();
      // The thread gets its own copies of the reply and the payload, so it does not depend on the
      // handler's frame after it is detached.
      std::thread([reply, payload] {
        reply(true, payload);
        reply(true, "a second answer");
      }).detach();
      return true;
    }
    if (call.command() == "hold") {
      // The deferred reply is kept with its payload until a "release" call.
      held.emplace_back(call.defer(), payload);
      return true;
    }
    if (call.command() == "release") {
      // `std::exchange` empties `held` before the replies run, so each held call is answered once
      // and a later release finds none.
      for (auto& [reply, value] : std::exchange(held, {})) reply(true, value);
      call.resolve(nullptr);
      return true;
    }
    if (call.command() == "report") {
      call.resolve(nullptr);
      return true;
    }
    return false;
  });
  // Adds the capabilities before building the window, because the capabilities are tied to the
  // window label "main".
  builder.setup([&options](App& app) -> Result<> {
    for (const auto& [pattern, commands] : options.grants) {
      // One remote capability per `--grant`, named "remote-" plus the pattern. It covers pages
      // whose URL matches that pattern.
      Json cap = {{"identifier", "remote-" + pattern},
                  {"windows", {"main"}},
                  {"local", false},
                  {"permissions", permissions_of(commands)},
                  {"remote", {{"urls", {pattern}}}}};
      app.add_capability(cap.dump());
    }
    if (!options.local_grants.empty()) {
      Json cap = {{"identifier", "local"},
                  {"windows", {"main"}},
                  {"permissions", permissions_of(options.local_grants)}};
      app.add_capability(cap.dump());
    }
    // `--app-path` wins over `--url` when both are given.
    WebviewUrl start = options.app_path ? WebviewUrl(AppPath{*options.app_path})
                                        : WebviewUrl(ExternalUrl{*url::parse(*options.url)});
    WindowBuilder window(app, "main", start);
    window.title(options.title);
    if (options.size) window.inner_size(options.size->first, options.size->second);
    if (options.min_size) window.min_inner_size(options.min_size->first, options.min_size->second);
    if (options.center) window.center();
    if (!options.drag_drop_handler) window.disable_drag_drop_handler();
    window.on_page_load([](WebView&, const url::Url& u, PageLoadEvent e) {
      emit({{"event", "page_load"},
            {"kind", e == PageLoadEvent::started ? "started" : "finished"},
            {"url", u.href()}});
    });
    window.on_navigation([&options](const url::Url& u) {
      bool allowed = true;
      for (const auto& text : options.deny_navigation)
        if (u.href().find(text) != std::string::npos) allowed = false;
      emit({{"event", "navigation"}, {"url", u.href()}, {"allowed", allowed}});
      return allowed;
    });
    // Every new-window request is denied after it is reported. The link target and the modifier
    // flag appear only when it came from a link click.
    window.on_new_window([](const url::Url& u, NewWindowFeatures features) {
      Json line = {{"event", "new_window"}, {"url", u.href()}, {"link_target", nullptr}};
      if (features.link_click) {
        line["link_target"] = features.link_click->target;
        line["control_or_shift"] = features.link_click->control_or_shift;
      }
      emit(line);
      return NewWindowResponse::deny;
    });
    window.on_download([&options](WebView&, DownloadEvent& event) {
      if (auto* requested = std::get_if<DownloadRequested>(&event)) {
        Json line = {{"event", "download_requested"},
                     {"url", requested->url.href()},
                     {"proposed", requested->destination.string()},
                     {"partial_suffix", requested->partial_suffix}};
        // Keeps the proposed file name but moves it into the chosen folder: a proposed
        // "/home/u/Downloads/a.pdf" with `--download-dir /tmp/d` becomes "/tmp/d/a.pdf".
        if (options.download_dir)
          requested->destination = *options.download_dir / requested->destination.filename();
        if (options.reserve_downloads) {
          // `O_CREAT | O_EXCL` fails when anything already exists at the path, a symbolic link
          // included. In that case `reserved` stays false.
          int fd = ::open(requested->destination.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
          requested->reserved = fd >= 0;
          if (fd >= 0) ::close(fd);
          line["reserved"] = requested->reserved;
        }
        // Prints the destination after any change, next to the proposed one.
        line["destination"] = requested->destination.string();
        emit(line);
      } else {
        auto& finished = std::get<DownloadFinished>(event);
        emit({{"event", "download_finished"},
              {"url", finished.url.href()},
              {"path", path_json(finished.path)},
              {"success", finished.success}});
      }
      return true;
    });
    auto built = window.build();
    if (!built) return std::unexpected(built.error());

    // Commands from the test, one JSON line each, run on the main thread.
    std::thread([app] {
      std::string line;
      while (std::getline(std::cin, line)) {
        Json cmd = Json::parse(line, nullptr, false);
        if (cmd.is_discarded()) continue;
        // Service commands print their own result when the service answers. Every other command
        // gets exactly one result line, with exceptions turned into `ok: false` and their message.
        app.run_on_main_thread([app, cmd]() mutable {
          if (run_async_command(app, cmd)) return;
          Json result = {{"event", "result"}, {"id", cmd.value("id", 0)}};
          try {
            result["value"] = run_command(app, cmd);
            result["ok"] = true;
          } catch (const std::exception& e) {
            result["ok"] = false;
            result["value"] = e.what();
          }
          emit(result);
        });
      }
    }).detach();
    // Printed only after the window is built and the reader is running, so the test may send
    // commands as soon as it sees this line.
    emit({{"event", "ready"}, {"pid", static_cast<int>(getpid())}});
    return {};
  });

  // Build errors print a message and end the program with status 1.
  auto app = builder.build(make_context(options, local_page));
  if (!app) {
    std::cerr << "build failed: " << app.error().message << "\n";
    return 1;
  }
  int code = app->run([&options](App& shell, RunEvent& event) {
    if (auto* close = std::get_if<WindowCloseRequested>(&event)) {
      emit({{"event", "close_requested"}, {"label", close->label}});
      // With `--refuse-close`, the close is prevented and the window is hidden instead, so the
      // program keeps running.
      if (options.refuse_close) {
        close->request->prevent();
        if (auto w = shell.get_window(close->label)) (void)w->hide();
      }
    } else if (auto* exit = std::get_if<ExitEvent>(&event)) {
      emit({{"event", "exit"}, {"code", exit->code}});
    }
  });
  // Returns the code that `run` gives when the loop ends, such as the code passed with "quit".
  return code;
}
