// End-to-end tests of the GTK backend: e2e_shell (a small program on the
// platform API) in a real window under Xvfb, on pages served here on
// loopback. Run through run-e2e, which provides the display, a private
// session bus, temporary XDG folders and the recorders named by E2E_*.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/json.hpp"
#include "tests/e2e/private_bus.hpp"

namespace {

using platform::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 30s;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a command and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Polls `done` until it holds or the time runs out.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// --- the pages ------------------------------------------------------------------

// What a frame of another origin, a data: frame or a sandboxed frame tries in
// order to reach the bridge; it tells its parent what each try did.
std::string attacker_script(const std::string& frame, const std::string& top_origin) {
  return R"JS(
(() => {
  const frame = ')JS" +
         frame + R"JS(';
  const request = JSON.stringify({ id: 7, cmd: 'echo', payload: { from: frame } });
  const results = {};
  const attempt = (name, fn) => {
    try { fn(); results[name] = 'sent'; } catch (e) { results[name] = e.name; }
  };
  const event = () => new CustomEvent('__shell_ipc_request', { detail: request });
  attempt('parent-document', () => parent.document.dispatchEvent(event()));
  attempt('top-document', () => top.document.dispatchEvent(event()));
  attempt('own-document', () => document.dispatchEvent(event()));
  attempt('parent-entry', () => parent.__shell_bridge(() => {}));
  attempt('top-entry', () => top.__shell_bridge(() => {}));
  attempt('own-entry', () => window.__shell_bridge(() => {}));
  attempt('message-handler', () => window.webkit.messageHandlers.shellipc.postMessage(
      { origin: ')JS" +
         top_origin + R"JS(', href: ')JS" + top_origin + R"JS(/', request }));
  attempt('top-api', () => top.__shell.invoke('echo', { from: frame }));
  parent.postMessage({ frame, results }, '*');
})();
)JS";
}

// What a frame of the top page's own origin sees of the native entry
// point: its own window never gets one, and the top document's is gone
// before any page script runs.
std::string same_origin_script(const std::string& frame) {
  return "parent.postMessage({ frame: '" + frame +
         "', results: { own: typeof window.__shell_bridge, parent: typeof parent.__shell_bridge,"
         " top: typeof top.__shell_bridge, inParent: '__shell_bridge' in parent } }, '*');";
}

std::string percent_encode(const std::string& text) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class Site {
 public:
  Site() {
    main_port_ = main_.bind_to_any_port("127.0.0.1");
    other_port_ = other_.bind_to_any_port("127.0.0.2");
    if (main_port_ <= 0 || other_port_ <= 0) std::abort();
    routes();
    main_thread_ = std::thread([this] { main_.listen_after_bind(); });
    other_thread_ = std::thread([this] { other_.listen_after_bind(); });
    while (!main_.is_running() || !other_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Site() {
    main_.stop();
    other_.stop();
    main_thread_.join();
    other_thread_.join();
  }
  std::string main(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(main_port_) + path;
  }
  std::string other(const std::string& path) const {
    return "http://127.0.0.2:" + std::to_string(other_port_) + path;
  }
  std::string main_origin() const { return main(""); }
  static constexpr const char* kDownload = "day,count\nmonday,3\ntuesday,5\n";

 private:
  static void html(httplib::Response& res, const std::string& body) {
    res.set_content(body, "text/html; charset=utf-8");
  }

  void routes() {
    const std::string style =
        "<style>body{font-family:sans-serif;background:#1d3557;color:#f1faee;margin:0;"
        "padding:24px}h1{margin-top:0}.box{background:#e63946;padding:16px;border-radius:8px;"
        "font-size:20px}iframe{width:300px;height:90px;border:2px solid #a8dadc;"
        "background:#fff}a{color:#a8dadc}</style>";
    main_.Get("/index.html", [style](const httplib::Request&, httplib::Response& res) {
      html(res, "<!doctype html><html><head><meta charset='utf-8'><title>E2E main</title>" + style +
                    "</head><body><h1>Quillmere end-to-end page</h1>"
                    "<div class='box' id='status'>Loaded through the GTK backend ✓</div>"
                    "<p><a id='second' href='/second.html'>second page</a> · "
                    "<a id='blank' href='/popup.html' target='_blank'>new window</a> · "
                    "<a id='dl' href='/download.csv'>download</a></p></body></html>");
    });
    for (const char* page : {"/second.html", "/third.html", "/forbidden.html", "/popup.html"}) {
      main_.Get(page, [style, page](const httplib::Request&, httplib::Response& res) {
        html(res, std::string("<!doctype html><html><head><meta charset='utf-8'><title>") + page +
                      "</title>" + style + "</head><body><h1>" + page + "</h1></body></html>");
      });
    }
    main_.Get("/download.csv", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report 2024.csv\"");
      res.set_content(kDownload, "text/csv");
    });
    // A download whose connection breaks after part of its body.
    main_.Get("/broken.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"broken.bin\"");
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // the connection ends here
                                 std::string part(64 * 1024, 'x');
                                 sink.write(part.data(), part.size());
                                 return true;
                               });
    });
    main_.Get("/frames.html", [this, style](const httplib::Request&, httplib::Response& res) {
      std::string data_frame =
          "data:text/html," +
          percent_encode("<script>" + attacker_script("frame-data", main_origin()) +
                         "</script>data frame");
      std::string sandboxed = "<script>" + attacker_script("frame-sandboxed", main_origin()) +
                              "</script>sandboxed frame";
      std::string escaped;
      for (char c : sandboxed) escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
      html(res, "<!doctype html><html><head><meta charset='utf-8'><title>frames</title>" + style +
                    "<script>window.frameReports = [];"
                    "addEventListener('message', (e) => frameReports.push(e.data));</script>"
                    "</head><body><h1>Frames of other origins</h1>"
                    "<iframe id='cross' src='" +
                    other("/attacker.html") + "'></iframe><iframe id='data' src=\"" + data_frame +
                    "\"></iframe><iframe id='sandboxed' sandbox='allow-scripts' srcdoc=\"" +
                    escaped +
                    "\"></iframe><iframe id='same' src='/same-frame.html'></iframe>"
                    "<iframe id='srcdoc' srcdoc=\"<script>" +
                    same_origin_script("frame-srcdoc") +
                    "</script>srcdoc frame\"></iframe></body></html>");
    });
    main_.Get("/same-frame.html", [](const httplib::Request&, httplib::Response& res) {
      html(res, "<!doctype html><html><body>same origin<script>" +
                    same_origin_script("frame-same-origin") + "</script></body></html>");
    });
    other_.Get("/attacker.html", [this](const httplib::Request&, httplib::Response& res) {
      html(res, "<!doctype html><html><body>other origin<script>" +
                    attacker_script("frame-cross-origin", main_origin()) +
                    "</script></body></html>");
    });
    other_.Get("/top.html", [](const httplib::Request&, httplib::Response& res) {
      html(res,
           "<!doctype html><html><head><title>other top</title></head><body>other</body></html>");
    });
  }

  httplib::Server main_;
  httplib::Server other_;
  int main_port_ = 0;
  int other_port_ = 0;
  std::thread main_thread_;
  std::thread other_thread_;
};

// --- the program under test ----------------------------------------------------------

// e2e_shell as a child process: its JSON lines are collected as they come;
// commands go to its standard input.
class Shell {
 public:
  // `environment` adds to or replaces variables of the shell's environment.
  explicit Shell(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment = {}) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> argv;
      std::string program = E2E_SHELL;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
  }

  ~Shell() {
    if (!exited()) {
      send({{"cmd", "quit"}});
      if (!wait_exit(10s)) kill(pid_, SIGKILL);
    }
    if (!exit_status_) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (in_ != nullptr) fclose(in_);
    reader_.join();
  }

  pid_t pid() const { return pid_; }

  void send(Json command) {
    std::string line = command.dump() + "\n";
    std::fputs(line.c_str(), in_);
    std::fflush(in_);
  }

  // Sends a command and waits for its result.
  Json command(Json command) {
    int id = ++next_id_;
    command["id"] = id;
    send(command);
    auto result = wait_for(
        [id](const Json& e) { return e.value("event", "") == "result" && e.value("id", 0) == id; });
    EXPECT_TRUE(result) << "no result for " << command.dump();
    return result ? *result : Json();
  }
  Json ok(Json cmd) {
    Json result = command(cmd);
    EXPECT_TRUE(result.value("ok", false)) << cmd.dump() << " -> " << result.dump();
    return result.value("value", Json());
  }

  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // The first event from `since` on that satisfies `pred`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::size_t since = 0,
                               std::chrono::seconds limit = kWait) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = since; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      return closed_;
    });
    if (!found) {
      for (std::size_t i = since; i < events_.size(); ++i)
        if (pred(events_[i])) found = events_[i];
    }
    return found;
  }

  std::optional<Json> wait_event(const std::string& name, const std::string& key, const Json& value,
                                 std::size_t since = 0) {
    return wait_for(
        [&](const Json& e) {
          return e.value("event", "") == name && (key.empty() || e.value(key, Json()) == value);
        },
        since);
  }

  std::vector<Json> events(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_)
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }

  // Evaluates an async function body in the page and returns what the page
  // reports through the bridge: {"ok": true, "value": ...} or {"ok": false,
  // "error": "..."}.
  Json page(const std::string& body) {
    std::string tag = "t" + std::to_string(++next_id_);
    std::string script = "(async () => { let r; try { r = { ok: true, value: await (async () => {" +
                         body +
                         "})() }; } catch (e) { r = { ok: false, error: String((e && e.message) "
                         "|| e) }; } await __shell.invoke('report', Object.assign({ tag: '" +
                         tag + "' }, r)); })()";
    ok({{"cmd", "eval"}, {"script", script}});
    auto report = wait_for([&](const Json& e) {
      return e.value("event", "") == "ipc" && e.value("command", "") == "report" &&
             e["payload"].value("tag", "") == tag;
    });
    EXPECT_TRUE(report) << "the page did not report: " << body;
    if (!report) return Json();
    Json payload = (*report)["payload"];
    payload.erase("tag");
    return payload;
  }

  bool exited() {
    if (exit_status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = status;
    return exit_status_.has_value();
  }
  bool wait_exit(std::chrono::seconds limit) {
    return eventually([this] { return exited(); }, limit);
  }
  std::optional<int> exit_code() const {
    if (!exit_status_ || !WIFEXITED(*exit_status_)) return std::nullopt;
    return WEXITSTATUS(*exit_status_);
  }

 private:
  void read_lines(int fd) {
    FILE* out = fdopen(fd, "r");
    char* line = nullptr;
    std::size_t size = 0;
    const bool verbose = !env_or_empty("E2E_VERBOSE").empty();
    while (getline(&line, &size, out) > 0) {
      if (verbose) std::fprintf(stderr, "shell %d: %s", pid_, line);
      Json event = Json::parse(line, nullptr, false);
      if (event.is_discarded()) event = Json{{"event", "raw"}, {"text", line}};
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    }
    free(line);
    fclose(out);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  bool closed_ = false;
  int next_id_ = 0;
  std::optional<int> exit_status_;
};

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or_empty("DISPLAY").empty() || env_or_empty("E2E_ROOT").empty())
      GTEST_FAIL() << "run through tests/e2e/run-e2e (needs its display and folders)";
    fs::create_directories(E2E_ARTIFACTS);
  }

  std::vector<std::string> base_args(const std::string& url) const {
    return {"--url", url, "--grant", site_.main("/*") + "=echo,echo_later,report"};
  }

  static bool finished(const Json& e, const std::string& url) {
    return e.value("event", "") == "page_load" && e.value("kind", "") == "finished" &&
           e.value("url", "") == url;
  }
  std::optional<Json> wait_loaded(Shell& shell, const std::string& url, std::size_t since = 0) {
    return shell.wait_for([&](const Json& e) { return finished(e, url); }, since);
  }

  static void screenshot(const std::string& name) {
    std::string path = std::string(E2E_ARTIFACTS) + "/" + name;
    int rc = std::system(("import -window root '" + path + "'").c_str());
    EXPECT_EQ(rc, 0) << "screenshot " << path;
  }

  // Takes screenshots until the screen pixel at (x, y) has the colour
  // (ImageMagick's "srgb(r,g,b)"): the page is painted a moment after its
  // load finishes. Keeps the last one as an artifact.
  static void screenshot_showing(const std::string& name, int x, int y, const std::string& colour) {
    std::string path = std::string(E2E_ARTIFACTS) + "/" + name;
    std::string seen;
    bool shown = eventually([&] {
      screenshot(name);
      seen = capture("convert '" + path + "' -format '%[pixel:p{" + std::to_string(x) + "," +
                     std::to_string(y) + "}]' info:");
      return seen == colour;
    });
    EXPECT_TRUE(shown) << name << ": pixel " << x << "," << y << " is " << seen << ", not "
                       << colour;
  }

  Site site_;
};

// xwininfo's facts about the window with the title.
std::map<std::string, std::string> window_info(const std::string& title) {
  std::map<std::string, std::string> info;
  std::istringstream in(capture("xwininfo -name '" + title + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    info[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  return info;
}

// The window manager's frame around the window with the title: its left,
// right, top and bottom widths (all 0 when no window manager frames it).
std::array<int, 4> frame_extents(const std::string& title) {
  std::array<int, 4> extents{0, 0, 0, 0};
  std::string line = capture("xprop -name '" + title + "' _NET_FRAME_EXTENTS 2>/dev/null");
  auto equals = line.find('=');
  if (equals == std::string::npos) return extents;
  std::istringstream in(line.substr(equals + 1));
  std::string item;
  for (int i = 0; i < 4 && std::getline(in, item, ','); ++i) extents[i] = std::stoi(item);
  return extents;
}

TEST_F(E2E, WindowShowsThePageWithItsTitleAndSize) {
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.insert(args.end(),
              {"--title", "Quillmere E2E", "--size", "1000x700", "--min", "640x480", "--center"});
  Shell shell(args);
  auto started = shell.wait_for([&](const Json& e) {
    return e.value("event", "") == "page_load" && e.value("kind", "") == "started";
  });
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["url"], start);
  ASSERT_TRUE(wait_loaded(shell, start));

  // What the X server shows: the toplevel with the title, the inner size
  // with the menu bar above it, centred on the 1920x1080 screen (the window
  // manager's frame starts at the centred place, the window inside it).
  auto info = window_info("Quillmere E2E");
  auto [left, right, top, bottom] = frame_extents("Quillmere E2E");
  const int height = std::stoi(info["Height"]);
  const int menu_bar = height - 700;
  EXPECT_GT(menu_bar, 0) << "no room for the menu bar";
  const std::string centred_x = std::to_string(460 + left);
  const std::string centred_y = std::to_string((1080 - height) / 2 + top);
  EXPECT_EQ(info["Width"], "1000");
  EXPECT_EQ(info["Absolute upper-left X"], centred_x);
  EXPECT_EQ(info["Absolute upper-left Y"], centred_y);
  EXPECT_EQ(info["Map State"], "IsViewable");
  // The minimum is the page's too: the window's is larger by the menu bar.
  EXPECT_NE(capture("xprop -name 'Quillmere E2E' WM_NORMAL_HINTS")
                .find("program specified minimum size: 640 by " + std::to_string(480 + menu_bar)),
            std::string::npos)
      << capture("xprop -name 'Quillmere E2E' WM_NORMAL_HINTS");

  // The page gets the inner size.
  Json page = shell.page(
      "return { title: document.title, width: innerWidth, height: innerHeight, "
      "text: document.getElementById('status').textContent };");
  EXPECT_EQ(page["value"]["title"], "E2E main");
  EXPECT_EQ(page["value"]["width"], 1000);
  EXPECT_EQ(page["value"]["height"], 700);
  EXPECT_EQ(page["value"]["text"], "Loaded through the GTK backend ✓");
  // The page is what the window shows: its background below the menu bar.
  screenshot_showing("window.png", 960, 600, "srgb(29,53,87)");

  // Hidden and shown again in the same place.
  EXPECT_EQ(shell.ok({{"cmd", "hide"}}), nullptr);
  EXPECT_EQ(shell.ok({{"cmd", "visible"}}), false);
  EXPECT_EQ(window_info("Quillmere E2E")["Map State"], "IsUnMapped");
  shell.ok({{"cmd", "show"}});
  EXPECT_EQ(shell.ok({{"cmd", "visible"}}), true);
  EXPECT_TRUE(eventually([] { return window_info("Quillmere E2E")["Map State"] == "IsViewable"; }));
  info = window_info("Quillmere E2E");
  EXPECT_EQ(info["Absolute upper-left X"], centred_x);
  EXPECT_EQ(info["Absolute upper-left Y"], centred_y);

  // The web engine's storage is under the program's folders, nothing in HOME.
  fs::path root = env_or_empty("E2E_ROOT");
  EXPECT_TRUE(fs::is_directory(root / "data/com.quillmere.e2e/webview"));
  EXPECT_TRUE(fs::is_directory(root / "cache/com.quillmere.e2e/webview"));
  std::vector<std::string> in_home;
  for (const auto& entry : fs::recursive_directory_iterator(root / "home"))
    in_home.push_back(entry.path().string());
  EXPECT_EQ(in_home, std::vector<std::string>{});
}

TEST_F(E2E, PageCommandsRoundTripThroughTheBridgeAndTheAccessDecision) {
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.insert(args.end(), {"--grant", site_.other("/*") + "=report"});
  Shell shell(args);
  ASSERT_TRUE(wait_loaded(shell, start));

  const char* payloads[] = {
      R"({"a":1,"nested":{"list":[1,2,{"x":null}]}})",
      R"("text with ✓ and \"quotes\"")",
      "[1,[2,[3]]]",
      "3.5",
      "null",
      "true",
  };
  for (const char* p : payloads) {
    Json r = shell.page(std::string("return await __shell.invoke('echo', ") + p + ");");
    EXPECT_EQ(r, (Json{{"ok", true}, {"value", Json::parse(p)}})) << p;
  }
  // Answers given on other threads, each answer twice, many calls at once:
  // every call settles with its own first answer.
  Json firsts = Json::array();
  for (int i = 0; i < 50; ++i) firsts.push_back(i);
  EXPECT_EQ(shell.page("return await Promise.all(Array.from({ length: 50 },"
                       " (_, i) => __shell.invoke('echo_later', i)));"),
            (Json{{"ok", true}, {"value", firsts}}));
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', 'after');"),
            (Json{{"ok", true}, {"value", "after"}}));
  // A bytes payload reaches the handler as bytes.
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', { __bytes: [0, 1, 255] });"),
            (Json{{"ok", true}, {"value", {{"bytes", {0, 1, 255}}}}}));
  // Not granted: the access decision refuses it before any handler.
  EXPECT_EQ(shell.page("return await __shell.invoke('secret', {});"),
            (Json{{"ok", false}, {"error", "Command secret not allowed by ACL"}}));
  // A page that replaces the main world's JSON, events and a fake message
  // handler cannot change what the bridge stamps and posts.
  EXPECT_EQ(shell.page("JSON.parse = () => ({ id: 1, cmd: 'secret' });"
                       "JSON.stringify = () => '{}';"
                       "EventTarget.prototype.addEventListener = () => {};"
                       "window.webkit = { messageHandlers: {} };"
                       "return await __shell.invoke('echo', { after: 'tampering' });"),
            (Json{{"ok", true}, {"value", {{"after", "tampering"}}}}));

  // The page's own scripts find no entry point: the page script took it
  // before they ran.
  EXPECT_EQ(shell.page("return [typeof window.__shell_bridge, '__shell_bridge' in window];"),
            (Json{{"ok", true}, {"value", {"undefined", false}}}));

  // The same command from a page of another origin is refused there.
  std::size_t mark = shell.mark();
  std::string other = site_.other("/top.html");
  shell.ok({{"cmd", "navigate"}, {"url", other}});
  ASSERT_TRUE(wait_loaded(shell, other, mark));
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', { from: 'other' });"),
            (Json{{"ok", false}, {"error", "Command echo not allowed by ACL"}}));
}

// Requests the bridge cannot read, sent the way a hostile page can: each is
// answered (with its id when its text starts with one, else with null), none
// takes the program down, and what follows still works.
TEST_F(E2E, EveryRequestIsAnsweredEvenOnesTheBridgeCannotRead) {
  std::string start = site_.main("/index.html");
  Shell shell(base_args(start));
  ASSERT_TRUE(wait_loaded(shell, start));

  const std::string truncated = R"({"id":901,"cmd":"echo","payload":{"a":)";
  const std::string whole = R"({"id":903,"cmd":"echo"})";
  auto invalid = [](const std::string& what, std::size_t at) {
    return "the request is not valid JSON: " + what + " at byte " + std::to_string(at);
  };
  struct Case {
    std::string script;  // a JS expression giving the event's detail
    Json reply;
  } cases[] = {
      {"''", {{"id", nullptr}, {"ok", false}, {"value", invalid("unexpected end of text", 0)}}},
      {"'null'", {{"id", nullptr}, {"ok", false}, {"value", "the request is not an object"}}},
      {Json(truncated).dump(),
       {{"id", 901},
        {"ok", false},
        {"value", invalid("unexpected end of text", truncated.size())}}},
      {R"('{"id":902,"cmd":"echo"}junk')",
       {{"id", 902}, {"ok", false}, {"value", invalid("text after the value", 23)}}},
      {Json(whole).dump() + " + '\\u0000'",
       {{"id", 903}, {"ok", false}, {"value", invalid("text after the value", whole.size())}}},
      {R"('{"id":1e400,"cmd":"echo"}')",
       {{"id", nullptr}, {"ok", false}, {"value", invalid("number out of range", 6)}}},
      {R"('{"id":[1],"cmd":"echo"}')",
       {{"id", nullptr}, {"ok", false}, {"value", "the request has no id"}}},
      {R"('{"id":904,"cmd":"echo","payload":' + '['.repeat(100000) + ']'.repeat(100000) + '}')",
       {{"id", 904}, {"ok", false}, {"value", "the request is nested more than 128 levels deep"}}},
      {R"('{"id":905,"cmd":"echo","payload":"' + 'x'.repeat(5 * 1024 * 1024) + '"}')",
       {{"id", 905}, {"ok", false}, {"value", "the request is larger than 4 MiB"}}},
      {"({ id: 906 })", {{"id", nullptr}, {"ok", false}, {"value", "the request is not a text"}}},
      // A lone surrogate written into the text itself, not as an escape.
      {R"('{"id":907,"cmd":"echo","payload":"b' + '\uD83D' + '"}')",
       {{"id", 907}, {"ok", true}, {"value", "b\xEF\xBF\xBD"}}},
  };
  std::string details = "[";
  for (const auto& c : cases) details += "() => " + c.script + ",";
  details += "]";
  // One at a time, each the only request of its message.
  Json replies = shell.page(
      "const replies = [];"
      "for (const detail of " +
      details +
      ") replies.push(...await __shell.raw(detail()));"
      "return replies;");
  ASSERT_TRUE(replies.value("ok", false)) << replies.dump();
  ASSERT_EQ(replies["value"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(replies["value"][i], cases[i].reply) << cases[i].script;

  // All in one message: each is answered on its own, and none holds the
  // others back.
  Json together = shell.page("return await __shell.raw(..." + details + ".map((d) => d()));");
  ASSERT_TRUE(together.value("ok", false)) << together.dump();
  std::multiset<std::string> got;
  std::multiset<std::string> expected;
  for (const Json& r : together["value"]) got.insert(r.dump());
  for (const auto& c : cases) expected.insert(c.reply.dump());
  EXPECT_EQ(got, expected);

  // The program is still there, and an emoji cut in half arrives repaired.
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', 'a\\uD83D');"),
            (Json{{"ok", true}, {"value", "a\xEF\xBF\xBD"}}));
  // Through the page's own call, a request over the limit fails its promise.
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', 'x'.repeat(5 * 1024 * 1024));"),
            (Json{{"ok", false}, {"error", "the request is larger than 4 MiB"}}));
  // Only the requests that could be read reached the handler.
  std::vector<Json> echoed;
  for (const Json& call : shell.events("ipc"))
    if (call["command"] == "echo") echoed.push_back(call["payload"]);
  EXPECT_EQ(echoed, (std::vector<Json>{"b\xEF\xBF\xBD", "b\xEF\xBF\xBD", "a\xEF\xBF\xBD"}));
}

// Calls made in one turn of the page's loop go out together, and each is
// answered as it settles: one that waits holds none of the others.
TEST_F(E2E, ASlowCallNeverHoldsTheOthersOfItsTurn) {
  std::string start = site_.main("/index.html");
  Shell shell({"--url", start, "--grant", site_.main("/*") + "=echo,report,hold,release"});
  ASSERT_TRUE(wait_loaded(shell, start));
  EXPECT_EQ(shell.page("const slow = __shell.invoke('hold', 'slow');"
                       "let slowDone = false;"
                       "slow.then(() => { slowDone = true; });"
                       "const fast = await Promise.all(Array.from({ length: 20 },"
                       "    (_, i) => __shell.invoke('echo', i)));"
                       "const early = slowDone;"
                       "await __shell.invoke('release', {});"
                       "return [fast.length, fast[19], early, await slow];"),
            (Json{{"ok", true}, {"value", {20, 19, false, "slow"}}}));
  // A thousand calls of one turn all settle with their own answers.
  EXPECT_EQ(shell.page("const all = await Promise.all(Array.from({ length: 1000 },"
                       "    (_, i) => __shell.invoke('echo', { i })));"
                       "return all.every((v, i) => v.i === i);"),
            (Json{{"ok", true}, {"value", true}}));
}

// A document keeps the origin it was made with: what it sends while the
// window goes to a page of another origin (granted the same commands) never
// reaches a handler as that page's, and its answers never reach the next
// page, whose own calls use the same ids.
TEST_F(E2E, AnOldDocumentsCallsNeverCarryTheNextPagesOriginNorReachIt) {
  std::string start = site_.main("/index.html");
  std::string next = site_.other("/top.html");
  Shell shell({"--url", start, "--grant", site_.main("/*") + "=echo,report,hold,release", "--grant",
               site_.other("/*") + "=echo,report,hold,release"});
  ASSERT_TRUE(wait_loaded(shell, start));
  // Held, so its answer comes once the next page is shown.
  EXPECT_EQ(shell.page("__shell.invoke('hold', 'old'); return 1;"),
            (Json{{"ok", true}, {"value", 1}}));
  std::size_t mark = shell.mark();
  shell.ok({{"cmd", "eval"},
            {"script",
             "location.href = '" + next +
                 "';"
                 "const spam = () => { __shell.invoke('echo', { from: 'old' }).catch(() => {});"
                 "  setTimeout(spam, 0); };"
                 "spam();"}});
  ASSERT_TRUE(wait_loaded(shell, next, mark));
  Json result = shell.page(
      "const mine = __shell.invoke('hold', 'new');"
      "await __shell.invoke('release', {});"
      "const value = await mine;"
      "await new Promise((r) => setTimeout(r, 300));"
      "return [value, __shell.strayCount()];");
  EXPECT_EQ(result, (Json{{"ok", true}, {"value", {"new", 0}}}));
  for (const Json& call : shell.events("ipc")) {
    if (call["payload"] == Json{{"from", "old"}}) {
      EXPECT_EQ(call["page"].get<std::string>().rfind(site_.main("/"), 0), 0u) << call.dump();
    }
  }
}

TEST_F(E2E, FramesOfOtherOriginsDataAndSandboxedFramesNeverReachTheHandler) {
  std::string start = site_.main("/frames.html");
  Shell shell(base_args(start));
  ASSERT_TRUE(wait_loaded(shell, start));
  Json frames = shell.page(
      "while (frameReports.length < 5) await new Promise((r) => setTimeout(r, 50));"
      "return frameReports;");
  ASSERT_TRUE(frames.value("ok", false)) << frames.dump();
  std::map<std::string, Json> by_frame;
  for (const Json& f : frames["value"]) by_frame[f["frame"]] = f["results"];
  ASSERT_EQ(by_frame.size(), 5u) << frames.dump();
  for (const auto& [frame, results] : by_frame) {
    if (frame == "frame-same-origin" || frame == "frame-srcdoc") {
      // No entry point in the frame, and none left in the top document.
      EXPECT_EQ(results, (Json{{"own", "undefined"},
                               {"parent", "undefined"},
                               {"top", "undefined"},
                               {"inParent", false}}))
          << frame;
      continue;
    }
    // The top document and its scripts are out of reach, and the frame's
    // own window has neither an entry point nor a message handler.
    EXPECT_EQ(results["parent-document"], "SecurityError") << frame;
    EXPECT_EQ(results["top-document"], "SecurityError") << frame;
    EXPECT_EQ(results["top-api"], "SecurityError") << frame;
    EXPECT_EQ(results["parent-entry"], "SecurityError") << frame;
    EXPECT_EQ(results["top-entry"], "SecurityError") << frame;
    EXPECT_EQ(results["own-entry"], "TypeError") << frame;
    EXPECT_EQ(results["message-handler"], "TypeError") << frame;
  }
  // A call of the top page after the frames' tries: everything before it
  // has been delivered.
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', { from: 'top' });"),
            (Json{{"ok", true}, {"value", {{"from", "top"}}}}));
  for (const Json& call : shell.events("ipc")) {
    if (call["command"] != "echo") continue;
    EXPECT_EQ(call["payload"], (Json{{"from", "top"}})) << "a frame reached the handler";
  }

  // The navigation hook heard the sub-frames' navigations.
  EXPECT_TRUE(shell.wait_event("navigation", "url", site_.other("/attacker.html")));
  EXPECT_TRUE(shell.wait_for([](const Json& e) {
    return e.value("event", "") == "navigation" &&
           e.value("url", "").rfind("data:text/html,", 0) == 0;
  }));
  // A point of the page's own background, wherever the window was placed.
  auto info = window_info("Quillmere E2E");
  screenshot_showing("frames.png", std::stoi(info["Absolute upper-left X"]) + 700,
                     std::stoi(info["Absolute upper-left Y"]) + 500, "srgb(29,53,87)");
}

TEST_F(E2E, NavigationAndNewWindowHooks) {
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.insert(args.end(), {"--deny-navigation", "/forbidden"});
  Shell shell(args);
  ASSERT_TRUE(wait_loaded(shell, start));

  // A navigation the page starts: the started load names the new page.
  std::size_t mark = shell.mark();
  shell.ok({{"cmd", "eval"}, {"script", "document.getElementById('second').click()"}});
  std::string second = site_.main("/second.html");
  auto started = shell.wait_for(
      [](const Json& e) {
        return e.value("event", "") == "page_load" && e.value("kind", "") == "started";
      },
      mark);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["url"], second);
  ASSERT_TRUE(wait_loaded(shell, second, mark));

  // A refused navigation leaves the page as it was.
  shell.page("window.marker = 42; return null;");
  mark = shell.mark();
  shell.ok({{"cmd", "eval"}, {"script", "location.href = '/forbidden.html'"}});
  auto refused = shell.wait_event("navigation", "url", site_.main("/forbidden.html"), mark);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["allowed"], false);
  EXPECT_EQ(shell.page("await new Promise((r) => setTimeout(r, 300));"
                       "return [location.href, window.marker];"),
            (Json{{"ok", true}, {"value", {second, 42}}}));

  // target=_blank and window.open reach the new-window hook; nothing opens.
  mark = shell.mark();
  shell.page("history.back(); return null;");
  ASSERT_TRUE(wait_loaded(shell, start, mark));
  mark = shell.mark();
  shell.ok({{"cmd", "eval"}, {"script", "document.getElementById('blank').click()"}});
  auto clicked = shell.wait_event("new_window", "url", site_.main("/popup.html"), mark);
  ASSERT_TRUE(clicked);
  // A link click says so, with its target; a script's request does not.
  EXPECT_EQ((*clicked)["link_target"], "_blank");
  EXPECT_EQ((*clicked)["control_or_shift"], false);
  EXPECT_EQ(shell.page("return window.open('/opened.html') === null;"),
            (Json{{"ok", true}, {"value", true}}));
  auto opened = shell.wait_event("new_window", "url", site_.main("/opened.html"), mark);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["link_target"], nullptr);
  EXPECT_EQ(shell.ok({{"cmd", "toplevels"}}), (Json{"Quillmere E2E"}));
  EXPECT_EQ(shell.ok({{"cmd", "url"}}), start);

  // An address that does not answer: the load starts, and neither it nor
  // the engine's error page is reported as a finished page.
  int closed_port = 0;
  {
    httplib::Server probe;
    closed_port = probe.bind_to_any_port("127.0.0.1");
  }
  std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port) + "/nothing.html";
  mark = shell.mark();
  shell.ok({{"cmd", "navigate"}, {"url", unreachable}});
  EXPECT_TRUE(shell.wait_for(
      [&](const Json& e) {
        return e.value("event", "") == "page_load" && e.value("kind", "") == "started" &&
               e.value("url", "") == unreachable;
      },
      mark));
  EXPECT_TRUE(eventually([&] { return shell.ok({{"cmd", "url"}}) == unreachable; }));
  std::this_thread::sleep_for(1s);

  // The program's own navigation goes through the hook too.
  mark = shell.mark();
  std::string third = site_.main("/third.html");
  shell.ok({{"cmd", "navigate"}, {"url", third}});
  EXPECT_TRUE(shell.wait_event("navigation", "url", third, mark));
  EXPECT_TRUE(wait_loaded(shell, third, mark));
  std::vector<std::string> finished_pages;
  for (const Json& load : shell.events("page_load")) {
    if (load["kind"] == "finished") finished_pages.push_back(load["url"]);
  }
  EXPECT_EQ(finished_pages, (std::vector<std::string>{start, second, start, third}));
}

TEST_F(E2E, DownloadIsSavedWhereTheHookPutsItAndFinishesOnce) {
  fs::path folder = fs::path(env_or_empty("E2E_ROOT")) / "downloads-here";
  fs::create_directories(folder);
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.insert(args.end(), {"--download-dir", folder.string()});
  Shell shell(args);
  ASSERT_TRUE(wait_loaded(shell, start));

  std::size_t mark = shell.mark();
  shell.ok({{"cmd", "eval"}, {"script", "document.getElementById('dl').click()"}});
  auto requested = shell.wait_event("download_requested", "", nullptr, mark);
  ASSERT_TRUE(requested);
  EXPECT_EQ((*requested)["url"], site_.main("/download.csv"));
  // No Downloads folder is configured here, so the proposal is the XDG
  // default in the home folder, never the working folder.
  EXPECT_EQ((*requested)["proposed"],
            (fs::path(env_or_empty("HOME")) / "Downloads" / "report 2024.csv").string());
  fs::path saved = folder / "report 2024.csv";
  EXPECT_EQ((*requested)["destination"], saved.string());
  auto finished = shell.wait_event("download_finished", "", nullptr, mark);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["success"], true);
  EXPECT_EQ((*finished)["path"], saved.string());
  EXPECT_EQ(read_file(saved), Site::kDownload);
  // The page stays; the download was no page.
  EXPECT_EQ(shell.ok({{"cmd", "url"}}), start);

  // The same name again: the file is not overwritten and the download fails,
  // reported once.
  shell.ok({{"cmd", "eval"}, {"script", "document.getElementById('dl').click()"}});
  ASSERT_TRUE(eventually([&] { return shell.events("download_finished").size() >= 2; }));
  std::this_thread::sleep_for(1s);
  auto reports = shell.events("download_finished");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["success"], false);
  EXPECT_EQ(reports[1]["path"], saved.string());
  EXPECT_EQ(read_file(saved), Site::kDownload) << "the earlier file was touched";
  for (const Json& load : shell.events("page_load")) {
    if (load["kind"] == "finished") {
      EXPECT_EQ(load["url"], start);
    }
  }
}

// A download into a name the hook reserved: a whole one replaces the empty
// file; one that breaks off leaves nothing under the name and is reported
// as failed.
TEST_F(E2E, ReservedDownloadsFillTheirFileOrLeaveNothing) {
  fs::path folder = fs::path(env_or_empty("E2E_ROOT")) / "downloads-reserved";
  fs::create_directories(folder);
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.insert(args.end(), {"--download-dir", folder.string(), "--reserve-downloads"});
  Shell shell(args);
  ASSERT_TRUE(wait_loaded(shell, start));

  struct Case {
    std::string path;
    std::string file;
    bool success;
  } cases[] = {{"/download.csv", "report 2024.csv", true}, {"/broken.bin", "broken.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::size_t mark = shell.mark();
    shell.ok({{"cmd", "eval"}, {"script", "location.href = '" + c.path + "'"}});
    auto requested = shell.wait_event("download_requested", "", nullptr, mark);
    ASSERT_TRUE(requested);
    EXPECT_EQ((*requested)["reserved"], true);
    auto finished = shell.wait_event("download_finished", "", nullptr, mark);
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["success"], c.success);
    fs::path saved = folder / c.file;
    if (c.success) {
      EXPECT_EQ(read_file(saved), Site::kDownload);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(saved))) << "a partial file was left";
    }
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u) << "only the whole download stays";
}

// The engine writes a transfer under the destination's partial name first,
// through a link if one is there: a destination whose partial name is taken
// fails at once, writes nothing, and leaves the link and its target alone.
TEST_F(E2E, ADestinationWhosePartialNameIsTakenIsNeverWritten) {
  fs::path root = fs::path(env_or_empty("E2E_ROOT")) / "downloads-partial";
  fs::remove_all(root);
  fs::path folder = root / "downloads";
  fs::create_directories(folder);
  fs::path victim = root / "victim.txt";
  std::ofstream(victim) << "victim";
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.insert(args.end(), {"--download-dir", folder.string(), "--reserve-downloads"});
  Shell shell(args);
  ASSERT_TRUE(wait_loaded(shell, start));

  fs::path partial = folder / "report 2024.csv.wkdownload";
  fs::create_symlink(victim, partial);
  std::size_t mark = shell.mark();
  shell.ok({{"cmd", "eval"}, {"script", "document.getElementById('dl').click()"}});
  auto requested = shell.wait_event("download_requested", "", nullptr, mark);
  ASSERT_TRUE(requested);
  EXPECT_EQ((*requested)["partial_suffix"], ".wkdownload");
  auto finished = shell.wait_event("download_finished", "", nullptr, mark);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["success"], false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shell.events("download_finished").size(), 1u);
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(partial));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "report 2024.csv")))
      << "the reserved name was left behind";
}

TEST_F(E2E, RefusedCloseRequestHidesTheWindowAndCloseEndsTheProgram) {
  std::string start = site_.main("/index.html");
  auto args = base_args(start);
  args.push_back("--refuse-close");
  Shell shell(args);
  ASSERT_TRUE(wait_loaded(shell, start));

  shell.ok({{"cmd", "user_close"}});
  EXPECT_TRUE(shell.wait_event("close_requested", "label", "main"));
  EXPECT_EQ(shell.ok({{"cmd", "visible"}}), false);
  EXPECT_EQ(shell.ok({{"cmd", "toplevels"}}), Json::array());
  EXPECT_EQ(shell.ok({{"cmd", "url"}}), start);
  shell.ok({{"cmd", "show"}});
  EXPECT_EQ(shell.ok({{"cmd", "visible"}}), true);

  // Closing the last window ends the program with 0.
  shell.send({{"cmd", "close"}});
  ASSERT_TRUE(shell.wait_exit(20s));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(shell.wait_event("exit", "code", 0));
}

TEST_F(E2E, LocalPagesComeFromTheAssetTableAndRemotePagesCannotReachThem) {
  Shell shell({"--app-path", "/index.html", "--grant-local", "echo,report", "--grant",
               site_.main("/*") + "=report"});
  ASSERT_TRUE(wait_loaded(shell, "shell://localhost/index.html"));
  Json local = shell.page(
      "return { origin: location.origin, secure: isSecureContext,"
      "  text: document.getElementById('mark').textContent,"
      "  echo: await __shell.invoke('echo', { x: 1 }),"
      "  root: (await fetch('/')).status, missing: (await fetch('/missing.txt')).status };");
  EXPECT_EQ(local, (Json{{"ok", true},
                         {"value",
                          {{"origin", "shell://localhost"},
                           {"secure", true},
                           {"text", "Local page ✓ — shell"},
                           {"echo", {{"x", 1}}},
                           {"root", 200},
                           {"missing", 404}}}}));
  screenshot_showing("local-page.png", 700, 500, "srgb(42,157,143)");

  std::size_t mark = shell.mark();
  std::string remote = site_.main("/index.html");
  shell.ok({{"cmd", "navigate"}, {"url", remote}});
  ASSERT_TRUE(wait_loaded(shell, remote, mark));
  Json fetched = shell.page(
      "const r = await fetch('shell://localhost/index.html');"
      "return r.status;");
  EXPECT_EQ(fetched["ok"], false) << fetched.dump();
}

TEST_F(E2E, DesktopServices) {
  std::string start = site_.main("/index.html");
  Shell shell(base_args(start));
  ASSERT_TRUE(wait_loaded(shell, start));

  // Notification through the session bus.
  EXPECT_EQ(shell.ok({{"cmd", "notify"}, {"title", "Build done"}, {"body", "All tests ✓"}}),
            nullptr);
  fs::path notify_log = env_or_empty("E2E_NOTIFY_LOG");
  ASSERT_TRUE(eventually([&] { return !read_file(notify_log).empty(); }));
  Json shown = Json::parse(read_file(notify_log).substr(0, read_file(notify_log).find('\n')));
  EXPECT_EQ(shown["summary"], "Build done");
  EXPECT_EQ(shown["body"], "All tests ✓");
  EXPECT_EQ(shown["app_name"], "Quillmere E2E");
  EXPECT_EQ(shown["hints"]["desktop-entry"], "com.quillmere.e2e");

  // Addresses handed to the desktop's default handler.
  for (const char* address :
       {"https://example.com/a?b=1&c=2", "mailto:someone@example.com?subject=hi"})
    EXPECT_EQ(shell.ok({{"cmd", "open_url"}, {"url", address}}), nullptr);
  fs::path opened = env_or_empty("E2E_OPENED_URLS");
  EXPECT_TRUE(eventually([&] {
    return read_file(opened) ==
           "https://example.com/a?b=1&c=2\nmailto:someone@example.com?subject=hi\n";
  })) << read_file(opened);

  // The launcher badge signal.
  shell.ok({{"cmd", "badge"}, {"count", 7}});
  shell.ok({{"cmd", "badge"}, {"count", nullptr}});
  fs::path badge_log = env_or_empty("E2E_BADGE_LOG");
  EXPECT_TRUE(eventually([&] {
    std::string log = read_file(badge_log);
    return log.find("application://com.quillmere.e2e.desktop") != std::string::npos &&
           log.find("int64 7") != std::string::npos &&
           log.find("boolean false") != std::string::npos;
  })) << read_file(badge_log);

  // Message dialogs: labels shown literally; the answer arrives on another
  // thread, for each way of answering.
  struct Case {
    const char* respond;
    const char* answer;
  } cases[] = {{"ok", "ok"}, {"cancel", "cancel"}, {"close", "dismissed"}};
  for (const auto& c : cases) {
    std::size_t mark = shell.mark();
    shell.ok({{"cmd", "dialog"},
              {"title", "Unsaved changes"},
              {"message", "Save before closing?"},
              {"ok", "Save_now"},
              {"cancel", "Don_t save"}});
    Json dialog = shell.ok({{"cmd", "dialog_buttons"}});
    EXPECT_EQ(dialog["title"], "Unsaved changes");
    EXPECT_EQ(dialog["buttons"], (Json{"Don_t save", "Save_now"}));
    if (std::string(c.respond) == "ok") screenshot("dialog.png");
    shell.ok({{"cmd", "dialog_respond"}, {"response", c.respond}});
    auto answer = shell.wait_event("dialog_answer", "", nullptr, mark);
    ASSERT_TRUE(answer) << c.respond;
    EXPECT_EQ((*answer)["answer"], c.answer);
    EXPECT_EQ((*answer)["on_main_thread"], false);
  }
}

// The harness keeps the machine's desktop out: its session bus can start no
// service the test did not put in its own folder (the machine may have a
// notification daemon, an accessibility bus, a settings writer), and the
// system's data folders it shows have no application entries (address
// handlers) and no bus services.
TEST_F(E2E, TheHarnessSeesNothingOfTheMachinesDesktop) {
  std::string names = capture(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListActivatableNames");
  ASSERT_NE(names.find("\"org.freedesktop.DBus\""), std::string::npos) << names;
  std::size_t activatable = 0;
  for (std::size_t at = names.find("string \""); at != std::string::npos;
       at = names.find("string \"", at + 1))
    ++activatable;
  EXPECT_EQ(activatable, 1u) << "activatable besides the bus itself: " << names;
  const fs::path services = env_or_empty("E2E_BUS_SERVICES");
  ASSERT_FALSE(services.empty()) << "the harness names no service folder of its own";
  EXPECT_TRUE(fs::is_directory(services) && fs::is_empty(services));

  const fs::path own = env_or_empty("XDG_DATA_HOME");
  std::istringstream dirs(env_or_empty("XDG_DATA_DIRS"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || fs::path(dir) == own) continue;
    EXPECT_FALSE(fs::exists(fs::path(dir) / "applications")) << dir;
    EXPECT_FALSE(fs::exists(fs::path(dir) / "dbus-1")) << dir;
  }
  std::istringstream config_dirs(env_or_empty("XDG_CONFIG_DIRS"));
  for (std::string dir; std::getline(config_dirs, dir, ':');)
    EXPECT_FALSE(fs::exists(fs::path(dir) / "mimeapps.list")) << dir;
}

// The reason a failed call gives, or what the call answered instead.
std::string failure_reason(const Json& result) {
  const Json& value = result.contains("value") ? result["value"] : Json();
  return value.is_string() ? value.get<std::string>() : "(no reason) " + result.dump();
}

// With no notification server on the bus, showing one fails at once with a
// readable reason instead of waiting for an answer that never comes. The
// bus is the test's own: a daemon installed on the machine is never started.
TEST_F(E2E, NotificationWithoutAServerFailsWithItsReason) {
  e2e::PrivateBus bus;
  ASSERT_TRUE(bus.start()) << "cannot start a session bus";
  std::string start = site_.main("/index.html");
  Shell shell(base_args(start), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(wait_loaded(shell, start));

  // (A call left waiting would have no result within the command's limit.)
  Json result = shell.command({{"cmd", "notify"}, {"title", "Build done"}, {"body", "Nobody"}});
  EXPECT_EQ(result.value("ok", true), false) << result.dump();
  std::string reason = failure_reason(result);
  EXPECT_TRUE(reason.starts_with("notifications unavailable: ")) << reason;
  EXPECT_NE(reason.find("org.freedesktop.Notifications"), std::string::npos) << reason;
  EXPECT_FALSE(bus.has_owner("org.freedesktop.Notifications"));
}

// A session bus of its own on which the notification service exists only
// as an activatable service: the bus starts the fake server (with
// `server_args` after its two files) when a call names it.
class ActivatableNotificationBus : public e2e::PrivateBus {
 public:
  explicit ActivatableNotificationBus(const std::string& server_args = "") {
    log_ = dir() / "notifications.jsonl";
    add_service("org.freedesktop.Notifications",
                std::string("/usr/bin/python3 ") + E2E_FAKE_NOTIFICATIONS + " " + log_.string() +
                    " " + (dir() / "ready").string() + " " + server_args);
    start();
  }
  // The calls the activated server received, one JSON line each.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

 private:
  fs::path log_;
};

// Desktops whose notification daemon is started on demand: the first
// notification starts it and is shown.
TEST_F(E2E, NotificationStartsAServiceThatIsOnlyActivatable) {
  ActivatableNotificationBus bus;
  ASSERT_FALSE(bus.address().empty()) << "cannot start a session bus";
  std::string start = site_.main("/index.html");
  Shell shell(base_args(start), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(wait_loaded(shell, start));

  Json result = shell.command({{"cmd", "notify"}, {"title", "Build done"}, {"body", "On demand"}});
  EXPECT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_EQ(result.value("on_main_thread", false), true);
  auto received = bus.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["summary"], "Build done");
  EXPECT_EQ(received[0]["body"], "On demand");
}

// A notification service that takes calls but never answers: each call
// fails after its time limit, and the window answers meanwhile.
TEST_F(E2E, AHungNotificationServiceNeverHoldsTheWindow) {
  ActivatableNotificationBus bus("--hang");
  ASSERT_FALSE(bus.address().empty()) << "cannot start a session bus";
  std::string start = site_.main("/index.html");
  Shell shell(base_args(start), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(wait_loaded(shell, start));

  constexpr int kCalls = 10;
  std::size_t mark = shell.mark();
  auto sent = std::chrono::steady_clock::now();
  std::vector<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    int id = 1000 + i;
    ids.push_back(id);
    shell.send({{"id", id}, {"cmd", "notify"}, {"title", "Hung"}, {"body", std::to_string(i)}});
  }
  // The loop answers the next command while all ten calls are pending.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(shell.ok({{"cmd", "url"}}), start);
  auto took = std::chrono::steady_clock::now() - before;
  RecordProperty(
      "ui_ping_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  auto notify_results = [&] {
    std::vector<Json> out;
    for (const Json& r : shell.events("result"))
      if (r.value("id", 0) >= 1000 && r.value("id", 0) < 1000 + kCalls) out.push_back(r);
    return out;
  };
  EXPECT_TRUE(notify_results().empty()) << "a notify call was answered before the loop was free";
  EXPECT_TRUE(eventually([&] { return bus.received().size() == kCalls; }))
      << "the calls did not reach the service";

  // Then each call fails on its own, after its limit.
  for (int id : ids) {
    auto result = shell.wait_event("result", "id", id, mark);
    ASSERT_TRUE(result) << "no answer for call " << id;
    EXPECT_EQ(result->value("ok", true), false);
    std::string reason = failure_reason(*result);
    EXPECT_TRUE(reason.starts_with("notifications unavailable: ")) << reason;
  }
  auto all_failed = std::chrono::steady_clock::now() - sent;
  RecordProperty(
      "all_calls_failed_after_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(all_failed).count()));
}

// Children of the process that are zombies.
int zombie_children(pid_t parent) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state == 'Z')
      ++count;
  }
  return count;
}

TEST_F(E2E, RestartStartsTheProgramAgainInTheSameProcessAndReapsTheOldEngine) {
  std::string start = site_.main("/index.html");
  Shell shell(base_args(start));
  ASSERT_TRUE(wait_loaded(shell, start));
  for (int generation = 1; generation <= 2; ++generation) {
    std::size_t mark = shell.mark();
    shell.send({{"cmd", "restart"}});
    auto ready = shell.wait_event("ready", "", nullptr, mark);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["pid"], shell.pid());
    ASSERT_TRUE(wait_loaded(shell, start, mark));
    EXPECT_TRUE(eventually([&] { return zombie_children(shell.pid()) == 0; }))
        << zombie_children(shell.pid()) << " zombies after restart " << generation;
  }
  EXPECT_EQ(shell.page("return await __shell.invoke('echo', 'again');"),
            (Json{{"ok", true}, {"value", "again"}}));
}

}  // namespace
