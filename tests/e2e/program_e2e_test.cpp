// The program itself in a real window, against the stand-in web application
// on loopback. Runs inside run-e2e (Xvfb, a private D-Bus session with a fake
// notification server, a recording handler for addresses given to the
// desktop). The program is the end-to-end build, whose built-in address is
// http://app.localhost on the port QUILLMERE_E2E_PORT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver/pages.hpp"
#include "devserver/server.hpp"
#include "tests/e2e/private_bus.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPort = E2E_PORT;
const std::string kAppHost = "app.localhost:" + std::to_string(kPort);
const std::string kAppOrigin = "http://" + kAppHost;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The stand-in web application, shared by the tests of this file.
class Server {
 public:
  static Server& get() {
    static Server server;
    return server;
  }
  json requests(const std::string& path) {
    auto r = client_.Get("/__record/requests?path=" + path);
    return r && r->status == 200 ? json::parse(r->body) : json::array();
  }
  json all_requests() {
    auto r = client_.Get("/__record/requests");
    return r && r->status == 200 ? json::parse(r->body) : json::array();
  }
  json events() {
    auto r = client_.Get("/__record/events");
    return r && r->status == 200 ? json::parse(r->body) : json::array();
  }
  void post(const std::string& path, const json& body) {
    client_.Post(path, body.dump(), "application/json");
  }
  bool ok() const { return started_; }

 private:
  Server() : server_(options()), client_("127.0.0.1", kPort) {
    auto started = server_.start();
    started_ = started.has_value();
    if (!started) ADD_FAILURE() << "stand-in server: " << started.error();
  }
  static quillmere::devserver::Options options() {
    quillmere::devserver::Options o;
    o.port = kPort;
    o.also_listen = {"127.0.0.2"};
    return o;
  }
  quillmere::devserver::Server server_;
  httplib::Client client_;
  bool started_ = false;
};

// One run of the program, with its own data and runtime folders.
class Program {
 public:
  explicit Program(const std::string& name, std::string executable = PROGRAM,
                   bool keep_data = false)
      : executable_(std::move(executable)) {
    root_ = fs::path(env("E2E_ROOT")) / ("program-" + name);
    if (!keep_data) fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    fs::create_directories(root_ / "downloads");
  }
  ~Program() { stop(); }

  fs::path data_dir() const { return root_ / "data" / "com.quillmere.desktop"; }
  fs::path downloads() const { return root_ / "downloads"; }
  fs::path runtime_dir() const { return root_ / "runtime"; }
  fs::path last_host() const { return data_dir() / "last_host.txt"; }

  // Starts the program (a first launch) with the given arguments.
  void start(std::vector<std::string> args = {}) { pid_ = launch(std::move(args)); }

  // A second launch, with extra environment variables; returns its exit
  // status.
  // A launch that has not ended within 30 s (it became a second program)
  // is stopped and counts as -1; its standard error goes to `error_output`
  // when given.
  int second_launch(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> extra_env = {},
                    std::string* error_output = nullptr) {
    fs::path error_file = root_ / "second-launch.err";
    if (error_output) fs::remove(error_file);
    pid_t pid =
        launch(std::move(args), std::move(extra_env), error_output ? error_file : fs::path());
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (error_output) *error_output = read_file(error_file);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  // Variables the next launches do not get, and ones they get instead.
  std::vector<std::string> unset_env;
  std::map<std::string, std::string> set_env;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t launch(std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> extra_env = {},
               const fs::path& error_file = {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!error_file.empty()) {
        int fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
      }
      for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
      ::setenv("XDG_DOWNLOAD_DIR", (root_ / "downloads").c_str(), 1);
      for (const auto& name : unset_env) ::unsetenv(name.c_str());
      for (const auto& [name, value] : set_env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{executable_.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(executable_.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }
  std::string executable_;
  fs::path root_;
  pid_t pid_ = -1;
};

// The program's top-level window, found by its title.
std::optional<Window> find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

// How many windows under `w` have the title.
int count_windows(Display* d, Window w, const std::string& title) {
  int count = 0;
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    count += title == name;
    XFree(name);
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return count;
  for (unsigned int i = 0; i < n; ++i) count += count_windows(d, children[i], title);
  if (children) XFree(children);
  return count;
}

// Windows come and go while the tree is walked; their errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

struct X {
  Display* display = [] {
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
  }();
  ~X() {
    if (display) XCloseDisplay(display);
  }
  std::optional<Window> main_window() {
    return find_window(display, DefaultRootWindow(display), "Quillmere");
  }
  bool viewable() {
    auto w = main_window();
    if (!w) return false;
    XWindowAttributes a;
    return XGetWindowAttributes(display, *w, &a) && a.map_state == IsViewable;
  }
  // Where a window is on the screen, and its size.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
    friend void PrintTo(const Geometry& g, std::ostream* out) {
      *out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
    }
  };
  std::optional<Geometry> geometry(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) return std::nullopt;
    Window child;
    Geometry g{0, 0, a.width, a.height};
    if (!XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &g.x, &g.y, &child))
      return std::nullopt;
    return g;
  }
  // Where a window is placed on the screen (its window manager frame's
  // position) and its own size: what a move by the user changes and what is
  // restored.
  std::optional<Geometry> placed(Window w) {
    auto outer = geometry(frame(w));
    auto inner = geometry(w);
    if (!outer || !inner) return std::nullopt;
    return Geometry{outer->x, outer->y, inner->width, inner->height};
  }
  // Moves and resizes a window as a program would: the window manager puts
  // its frame at the position and gives the window the size.
  void move_resize(Window w, const Geometry& g) {
    XMoveResizeWindow(display, w, g.x, g.y, static_cast<unsigned>(g.width),
                      static_cast<unsigned>(g.height));
    XFlush(display);
  }
  // A real click of the first mouse button at a point of the screen, with
  // a key (such as Control) held when one is given.
  void click(int x, int y, KeySym held = NoSymbol) {
    KeyCode key = held != NoSymbol ? XKeysymToKeycode(display, held) : 0;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    if (key != 0) XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    if (key != 0) XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
  }
  // Marks a window, to tell it from a later one (the server reuses the ids
  // of windows that are gone).
  void mark(Window w) {
    Atom atom = XInternAtom(display, "E2E_MARK", False);
    unsigned char one = 1;
    XChangeProperty(display, w, atom, XA_CARDINAL, 8, PropModeReplace, &one, 1);
    XSync(display, False);
  }
  bool marked(Window w) {
    Atom atom = XInternAtom(display, "E2E_MARK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display, w, atom, 0, 1, False, AnyPropertyType, &type, &format,
                                    &count, &rest, &data) == Success &&
                 type != 0;
    if (data) XFree(data);
    return found;
  }
  Atom atom(const char* name) { return XInternAtom(display, name, False); }
  // A property of 32-bit items (atoms, windows, cardinals).
  std::vector<unsigned long> property(Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, w, atom(name), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &rest, &data) == Success &&
        data != nullptr && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
  }
  // The window the window manager has made active.
  Window active_window() {
    auto items = property(DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    return items.empty() ? 0 : items[0];
  }
  // Whether the window manager reports the window in all the given states.
  bool in_state(Window w, const std::vector<const char*>& states) {
    auto items = property(w, "_NET_WM_STATE");
    for (const char* state : states)
      if (std::find(items.begin(), items.end(), atom(state)) == items.end()) return false;
    return true;
  }
  // Asks the window manager to add (1) or remove (0) states, as a title bar
  // button does.
  void change_state(Window w, long action, const char* first, const char* second = nullptr) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_WM_STATE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = action;
    e.xclient.data.l[1] = static_cast<long>(atom(first));
    e.xclient.data.l[2] = second ? static_cast<long>(atom(second)) : 0;
    e.xclient.data.l[3] = 2;  // from a pager or the user
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
  }
  // The window manager's frame around a client window (the client itself
  // when it has none).
  Window frame(Window w) {
    for (;;) {
      Window root, parent, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display, w, &root, &parent, &children, &n)) return w;
      if (children) XFree(children);
      if (parent == root || parent == 0) return w;
      w = parent;
    }
  }
  // The X server's current time (the time of a property change).
  Time server_time() {
    Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, w, PropertyChangeMask);
    XChangeProperty(display, w, atom("E2E_TIME"), XA_CARDINAL, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    XWindowEvent(display, w, PropertyChangeMask, &e);
    XDestroyWindow(display, w);
    XSync(display, False);
    return e.xproperty.time;
  }
  // Asks the window to close, as a window manager's close button does.
  bool request_close() {
    auto w = main_window();
    if (!w) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = *w;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *w, False, NoEventMask, &e);
    XFlush(display);
    return true;
  }
};

// Answers a message dialog by clicking one of its two buttons, which share
// the dialog's bottom row: the cancel label's on the left, the confirming
// one on the right.
enum class Button { cancel, confirm };
bool answer_question(X& x, const std::string& title, Button button) {
  auto dialog = find_window(x.display, DefaultRootWindow(x.display), title);
  if (!dialog) return false;
  auto g = x.geometry(*dialog);
  if (!g) return false;
  int column = button == Button::confirm ? 3 : 1;
  x.click(g->x + g->width * column / 4, g->y + g->height - 12);
  return true;
}

bool requested(const std::string& path, const std::string& host) {
  for (const auto& r : Server::get().requests(path))
    if (r.value("host", "") == host) return true;
  return false;
}

std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The program's folder: the executable, the backend module and the page
// bridge's web extension beside it.
void copy_program(const fs::path& folder) {
  fs::copy_file(PROGRAM, folder / "quillmere");
  fs::copy_file(fs::path(PROGRAM).parent_path() / "platform-gtk.so", folder / "platform-gtk.so");
  fs::copy(fs::path(PROGRAM).parent_path() / "web-extension", folder / "web-extension",
           fs::copy_options::recursive);
}

void screenshot(const std::string& name) {
  fs::create_directories(ARTIFACTS);
  std::string cmd = "import -window root '" + std::string(ARTIFACTS) + "/" + name + ".png'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "screenshot failed";
}

class ProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("E2E_ROOT").empty()) << "run this test through run-e2e";
    ASSERT_TRUE(Server::get().ok());
    Server::get().post("/__control/reset", json::object());
  }
};

TEST_F(ProgramE2E, OpensOnTheWebApplicationAndRemembersTheHost) {
  Program program("opens");
  program.start();
  EXPECT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  X x;
  EXPECT_TRUE(wait_until([&] { return x.viewable(); })) << "no visible window titled Quillmere";
  EXPECT_TRUE(wait_until([&] { return read_file(program.last_host()) == kAppOrigin; }));
  std::this_thread::sleep_for(1s);
  screenshot("program-start-page");
  EXPECT_TRUE(program.running());
}

TEST_F(ProgramE2E, PageCommandsReachTheProgramThroughTheBridge) {
  Program program("commands");
  // A link at launch opens the start page, which runs the commands.
  program.start({"quillmere:///?run=app_info,notify,open_external&frames=0"});
  auto outcome_of = [](const std::string& source) -> std::optional<json> {
    for (const auto& e : Server::get().events())
      if (e.value("source", "") == source) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return outcome_of("command:open_external").has_value(); }));
  auto info = outcome_of("command:app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["outcome"], "ok: {\"version\":\"0.1.2\",\"platform\":\"linux\"}");
  EXPECT_EQ((*outcome_of("command:notify"))["outcome"], "ok: null");
  auto notes = lines_of(env("E2E_NOTIFY_LOG"));
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.back().find("From the stand-in page"), std::string::npos) << notes.back();
  EXPECT_TRUE(wait_until([] {
    auto opened = lines_of(env("E2E_OPENED_URLS"));
    return std::find(opened.begin(), opened.end(), "https://example.org/external") != opened.end();
  }));
}

// A page's notification reaches a real notification daemon (Debian's
// dunst), which the session bus starts on demand from the test's own
// service folder, on the test's display with a configuration of the test's
// own (notifications stay until closed). The daemon's history holds what the
// page sent.
TEST_F(ProgramE2E, APageNotificationReachesARealDaemonStartedByTheBus) {
  ASSERT_TRUE(fs::exists("/usr/bin/dunst") && fs::exists("/usr/bin/dunstctl"))
      << "dunst is not installed (scripts/bootstrap installs it)";
  e2e::PrivateBus bus;
  fs::path config = bus.dir() / "dunstrc";
  std::ofstream(config) << "[global]\n    monitor = 0\n    follow = none\n"
                           "[urgency_normal]\n    timeout = 0\n";
  bus.add_service("org.freedesktop.Notifications", "/usr/bin/dunst -config " + config.string());
  ASSERT_TRUE(bus.start()) << "cannot start a session bus";
  ASSERT_FALSE(bus.has_owner("org.freedesktop.Notifications"));

  Program program("real-daemon");
  program.set_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  program.start({"quillmere:///?run=notify&frames=0&title=Build-done&body=Shown-by-dunst"});
  auto outcome = [] {
    for (const auto& e : Server::get().events())
      if (e.value("source", "") == "command:notify") return e.value("outcome", "");
    return std::string();
  };
  ASSERT_TRUE(wait_until([&] { return !outcome().empty(); })) << "the page did not notify";
  EXPECT_EQ(outcome(), "ok: null");

  // The bus started dunst for the call, and dunst shows one notification.
  EXPECT_TRUE(bus.has_owner("org.freedesktop.Notifications"));
  EXPECT_NE(bus.run("dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                    "/org/freedesktop/Notifications "
                    "org.freedesktop.Notifications.GetServerInformation")
                .find("\"dunst\""),
            std::string::npos);
  EXPECT_EQ(bus.run("dunstctl count displayed"), "1\n");

  // Closed, it goes to the history, as sent.
  bus.run("dunstctl close-all");
  json shown;
  EXPECT_TRUE(wait_until([&] {
    json history = json::parse(bus.run("dunstctl history"), nullptr, false);
    if (history.is_discarded() || !history.contains("data") || history["data"].empty() ||
        history["data"][0].empty())
      return false;
    shown = history["data"][0][0];
    return true;
  })) << bus.run("dunstctl history");
  auto field = [&](const char* name) {
    return shown.value(name, json::object()).value("data", json());
  };
  EXPECT_EQ(field("summary"), "Build-done") << shown.dump();
  EXPECT_EQ(field("body"), "Shown-by-dunst") << shown.dump();
  EXPECT_EQ(field("appname"), "Quillmere") << shown.dump();
}

TEST_F(ProgramE2E, ExternalLinksGoToTheBrowserAndThePageStays) {
  Program program("links");
  program.start({"quillmere:///?frames=0&click=link-other-site,link-tel,link-mailto"});
  EXPECT_TRUE(wait_until([] {
    auto opened = lines_of(env("E2E_OPENED_URLS"));
    return std::find(opened.begin(), opened.end(), "https://example.org/") != opened.end();
  }));
  auto opened = lines_of(env("E2E_OPENED_URLS"));
  for (const auto& url : opened) EXPECT_EQ(url.rfind("tel:", 0), std::string::npos) << url;
  // The stand-in page is still the one shown: its origin is remembered.
  EXPECT_TRUE(wait_until([&] { return read_file(program.last_host()) == kAppOrigin; }));
  EXPECT_TRUE(requested("/", kAppHost));
  EXPECT_TRUE(program.running());
}

TEST_F(ProgramE2E, RememberedHostIsReopenedAndAbandonedOn404) {
  Program program("remembered");
  fs::create_directories(program.data_dir());
  std::ofstream(program.last_host()) << "http://sub." << kAppHost << "\n";
  Server::get().post("/__control/config-status",
                     json{{"host", "sub." + kAppHost}, {"status", 404}});
  program.start();
  EXPECT_TRUE(wait_until([] { return requested("/", "sub." + kAppHost); }));
  EXPECT_TRUE(wait_until([] { return requested("/api/config", "sub." + kAppHost); }));
  EXPECT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  EXPECT_TRUE(wait_until([&] { return read_file(program.last_host()) == kAppOrigin; }));
}

TEST_F(ProgramE2E, SignInThroughTheBrowserAndASecondLaunch) {
  Program program("signin");
  program.start({"quillmere:///?run=desktop_login&frames=0"});
  std::string token;
  std::regex start(R"(^http://app\.localhost:)" + std::to_string(kPort) +
                   R"(/api/auth/desktop/start\?state=([0-9a-f]{64})$)");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& url : lines_of(env("E2E_OPENED_URLS"))) {
      std::smatch m;
      if (std::regex_match(url, m, start)) token = m[1];
    }
    return !token.empty();
  }));
  // The browser hands the link back: a second launch carries it over.
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(program.second_launch({"quillmere://auth?code=c0de&state=" + token}), 0);
  auto took = std::chrono::steady_clock::now() - before;
  RecordProperty(
      "second_launch_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : Server::get().requests("/api/auth/desktop/redeem"))
      if (r.value("query", "") == "code=c0de&state=" + token) return true;
    return false;
  }));
  EXPECT_TRUE(program.running());
}

// Links that spell a page of the sign-in endpoints, at launch and from a
// second launch, never make the window request them; the page after them is
// loaded, so they were handled.
TEST_F(ProgramE2E, PageLinksNeverReachTheSignInEndpoints) {
  const std::vector<std::string> hostile = {
      "quillmere://api/auth/desktop/redeem?code=evil&state=x",
      "quillmere://../api/auth/desktop/redeem?code=evil&state=x",
      "quillmere://%2e%2e/api/auth/desktop/redeem?code=evil&state=x",
      "quillmere://api/auth/desktop/%72edeem?code=evil&state=x",
      "quillmere://api%2Fauth%2Fdesktop%2Fredeem?code=evil&state=x",
      "quillmere://API/auth/desktop/redeem/?code=evil&state=x",
      "quillmere://api/auth/desktop/start?state=evil",
  };
  Program program("hostile-links");
  std::vector<std::string> first = hostile;
  first.push_back("quillmere://after-first");
  program.start(first);
  ASSERT_TRUE(wait_until([] { return requested("/after-first", kAppHost); }));
  std::vector<std::string> second = hostile;
  second.push_back("quillmere://after-second");
  EXPECT_EQ(program.second_launch(second), 0);
  ASSERT_TRUE(wait_until([] { return requested("/after-second", kAppHost); }));

  // Every request the server saw, under any spelling of the path (the server
  // records it decoded).
  int sign_in_requests = 0;
  for (const auto& r : Server::get().all_requests()) {
    std::string path = r.value("path", "");
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (path.find("/desktop/redeem") != std::string::npos ||
        path.find("/desktop/start") != std::string::npos) {
      ++sign_in_requests;
      ADD_FAILURE() << "requested " << r.value("target", "");
    }
  }
  EXPECT_EQ(sign_in_requests, 0);
  EXPECT_TRUE(program.running());
}

// The stand-in page's records of one kind, in order.
std::vector<std::string> recorded(const std::string& source) {
  std::vector<std::string> out;
  for (const auto& e : Server::get().events())
    if (e.value("source", "") == source) out.push_back(e.value("outcome", ""));
  return out;
}

bool opened(const std::string& url) {
  auto all = lines_of(env("E2E_OPENED_URLS"));
  return std::find(all.begin(), all.end(), url) != all.end();
}

// Real clicks at the window's centre on links with target "_blank" (the
// page lets each in turn cover the window) have no effect: no browser, no
// other page. A plain external link clicked after them does open, so the
// clicks reached the page.
TEST_F(ProgramE2E, BlankTargetClicksHaveNoEffect) {
  Program program("blank-links");
  program.start(
      {"quillmere:///?frames=0&cover=link-blank-internal,link-blank-external,"
       "link-other-site"});
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  auto window = x.main_window();
  ASSERT_TRUE(window);
  const std::vector<std::string> ids = {"link-blank-internal", "link-blank-external",
                                        "link-other-site"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto g = x.geometry(*window);
    ASSERT_TRUE(g);
    // Clicked until the page reports the click (the page may still be
    // laying out when the first one lands).
    ASSERT_TRUE(wait_until([&] {
      if (recorded("cover-click").size() > i) return true;
      x.click(g->x + g->width / 2, g->y + g->height / 2);
      std::this_thread::sleep_for(200ms);
      return recorded("cover-click").size() > i;
    })) << "the click on "
        << ids[i] << " did not reach the page";
    EXPECT_EQ(recorded("cover-click")[i], ids[i]);
  }
  EXPECT_TRUE(wait_until([] { return opened("https://example.org/"); }));
  EXPECT_FALSE(opened("https://example.org/blank"));
  EXPECT_TRUE(Server::get().requests("/page2").empty()) << "the internal _blank link loaded";
  EXPECT_TRUE(program.running());
}

// The same clicks inside a frame of the application's (one that covers the
// window): the "_blank" links, and plain links clicked with Control or
// Shift held, have no effect there either, while a plain external link in
// the frame still opens, so the clicks reached the frame.
TEST_F(ProgramE2E, BlankTargetClicksInsideAFrameHaveNoEffect) {
  Program program("blank-links-in-frame");
  program.start({"quillmere://framed-links"});
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  ASSERT_TRUE(wait_until([] { return !Server::get().requests("/framed-links/inner").empty(); }));
  auto window = x.main_window();
  ASSERT_TRUE(window);
  const std::vector<std::pair<std::string, KeySym>> ids = {{"frame-blank-internal", NoSymbol},
                                                           {"frame-blank-external", NoSymbol},
                                                           {"frame-control-internal", XK_Control_L},
                                                           {"frame-shift-external", XK_Shift_L},
                                                           {"frame-plain-external", NoSymbol}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto g = x.geometry(*window);
    ASSERT_TRUE(g);
    ASSERT_TRUE(wait_until([&] {
      if (recorded("frame-cover-click").size() > i) return true;
      x.click(g->x + g->width / 2, g->y + g->height / 2, ids[i].second);
      std::this_thread::sleep_for(200ms);
      return recorded("frame-cover-click").size() > i;
    })) << "the click on "
        << ids[i].first << " did not reach the frame";
    EXPECT_EQ(recorded("frame-cover-click")[i], ids[i].first);
  }
  EXPECT_TRUE(wait_until([] { return opened("https://example.org/"); }));
  EXPECT_FALSE(opened("https://example.org/framed-blank"));
  EXPECT_FALSE(opened("https://example.org/framed-shift"));
  EXPECT_TRUE(Server::get().requests("/page2").empty()) << "the internal _blank link loaded";
  EXPECT_TRUE(program.running());
}

// Drags a file from another client onto a point of the screen by the
// XDND protocol, as a file manager does, and serves its text/uri-list.
class FileDrag {
 public:
  FileDrag(Display* d, std::string uri_list) : d_(d), uri_list_(std::move(uri_list)) {
    source_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, source_, PropertyChangeMask);
    selection_ = atom("XdndSelection");
    uri_list_type_ = atom("text/uri-list");
    XSetSelectionOwner(d_, selection_, source_, CurrentTime);
    XSync(d_, False);
  }
  ~FileDrag() { XDestroyWindow(d_, source_); }

  // Enter, position until the target accepts, drop, and serve the data until
  // the target reports the drop finished. False when a step does not happen.
  bool drop_on(Window target, int x, int y) {
    target_ = target;
    long version = aware_version(target);
    if (version < 0) return false;
    version = std::min(version, 5L);
    send("XdndEnter",
         {static_cast<long>(source_), version << 24, static_cast<long>(uri_list_type_), 0, 0});
    // The web view answers for the page, whose answer to the position comes
    // back from its own process: the pointer moves on until the page has
    // accepted several positions in a row.
    int accepted_in_a_row = 0;
    int step = 0;
    bool accepted = wait_until([&] {
      ++step;
      send("XdndPosition", {static_cast<long>(source_), 0, (long(x + step % 2) << 16) | long(y), 0,
                            static_cast<long>(atom("XdndActionCopy"))});
      accepted_in_a_row = pump("XdndStatus", 500ms) && accepted_ ? accepted_in_a_row + 1 : 0;
      return accepted_in_a_row >= 5;
    });
    if (!accepted) return false;
    send("XdndDrop", {static_cast<long>(source_), 0, 0, 0, 0});
    return pump("XdndFinished", 20s);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  long aware_version(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    long version = -1;
    if (XGetWindowProperty(d_, w, atom("XdndAware"), 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &rest, &data) == Success &&
        data && count == 1)
      version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return version;
  }

  void send(const char* message, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = atom(message);
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[static_cast<std::size_t>(i)];
    XSendEvent(d_, target_, False, NoEventMask, &e);
    XFlush(d_);
  }

  // Serves selection requests until the client message `until` arrives.
  bool pump(const char* until, std::chrono::milliseconds timeout) {
    const Atom wanted = atom(until);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) serve(e.xselectionrequest);
        if (e.type == ClientMessage && e.xclient.message_type == wanted) {
          if (until == std::string("XdndStatus")) accepted_ = e.xclient.data.l[1] & 1;
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    Atom property = request.property != None ? request.property : request.target;
    if (request.target == uri_list_type_) {
      XChangeProperty(d_, request.requestor, property, uri_list_type_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list_.data()),
                      static_cast<int>(uri_list_.size()));
      reply.xselection.property = property;
    } else if (request.target == atom("TARGETS")) {
      Atom targets[] = {atom("TARGETS"), uri_list_type_};
      XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets), 2);
      reply.xselection.property = property;
    }
    XSendEvent(d_, request.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_;
  std::string uri_list_;
  Window source_ = 0;
  Window target_ = 0;
  Atom selection_ = 0;
  Atom uri_list_type_ = 0;
  bool accepted_ = false;
};

// A file dragged from another program and dropped on the page reaches the
// page as a drop (the shell's own handler, which would stop it at the
// window, is off), and nothing else happens.
TEST_F(ProgramE2E, AFileDroppedOnThePageReachesThePage) {
  Program program("drop");
  fs::path file = fs::path(env("E2E_ROOT")) / "dropped-note.txt";
  std::ofstream(file) << "hello from the desktop";
  program.start({"quillmere:///?frames=0"});
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  auto window = x.main_window();
  ASSERT_TRUE(window);
  auto g = x.geometry(*window);
  ASSERT_TRUE(g);
  FileDrag drag(x.display, "file://" + file.string() + "\r\n");
  ASSERT_TRUE(drag.drop_on(*window, g->x + g->width / 2, g->y + g->height / 2))
      << "the window did not take the drop";
  ASSERT_TRUE(wait_until([] { return !recorded("drop").empty(); })) << "the page saw no drop";
  json drop;
  for (const auto& e : Server::get().events())
    if (e.value("source", "") == "drop") drop = e;
  EXPECT_EQ(recorded("drop").size(), 1u);
  EXPECT_NE(std::find(drop["types"].begin(), drop["types"].end(), "text/uri-list"),
            drop["types"].end())
      << drop.dump();
  // The file was not handed to the desktop.
  for (const auto& url : lines_of(env("E2E_OPENED_URLS")))
    EXPECT_EQ(url.find("dropped-note"), std::string::npos) << url;
  EXPECT_TRUE(program.running());
}

TEST_F(ProgramE2E, CloseHidesTheWindowAndASecondLaunchShowsIt) {
  Program program("close");
  program.start();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  ASSERT_TRUE(x.request_close());
  EXPECT_TRUE(wait_until([&] { return !x.viewable(); })) << "the window did not hide";
  EXPECT_TRUE(program.running()) << "closing the window ended the program";
  EXPECT_EQ(program.second_launch({"--anything", "quillmere-not-a-link"}), 0);
  EXPECT_TRUE(wait_until([&] { return x.viewable(); })) << "a second launch did not show it";
}

// A download lands in the Downloads folder under a free name and is
// announced by a notification.
TEST_F(ProgramE2E, DownloadsGetAFreeNameAndAreAnnounced) {
  Program program("downloads");
  std::ofstream(program.downloads() / "report.pdf") << "taken";
  program.start({"quillmere:///?frames=0&click=link-download-named"});
  EXPECT_TRUE(wait_until([&] { return fs::exists(program.downloads() / "report (2).pdf"); }));
  EXPECT_EQ(read_file(program.downloads() / "report.pdf"), "taken");
  EXPECT_TRUE(wait_until([] {
    for (const auto& line : lines_of(env("E2E_NOTIFY_LOG")))
      if (line.find("Download finished") != std::string::npos &&
          line.find("report (2).pdf") != std::string::npos)
        return true;
    return false;
  })) << read_file(env("E2E_NOTIFY_LOG"));
}

// Links planted in the Downloads folder (as an unpacked archive leaves
// them), at a name and at the name the engine writes the transfer under
// first: their targets stay untouched, and the download lands whole under
// the first free name, announced once.
TEST_F(ProgramE2E, PlantedLinksNeverReceiveADownload) {
  Program program("download-links");
  fs::path outside = program.downloads().parent_path();
  fs::path victim = outside / "victim.txt";
  fs::path missing = outside / "made-through-a-link";
  std::ofstream(victim) << "victim";
  const std::vector<std::string> planted = {"report.pdf.wkdownload", "report (2).pdf",
                                            "report (3).pdf.wkdownload"};
  fs::create_symlink(victim, program.downloads() / planted[0]);
  fs::create_symlink(victim, program.downloads() / planted[1]);
  fs::create_symlink(missing, program.downloads() / planted[2]);
  std::size_t mark = lines_of(env("E2E_NOTIFY_LOG")).size();
  auto announced = [&] {
    auto lines = lines_of(env("E2E_NOTIFY_LOG"));
    std::vector<std::string> found;
    for (std::size_t i = mark; i < lines.size(); ++i)
      if (lines[i].find("Download finished") != std::string::npos) found.push_back(lines[i]);
    return found;
  };
  program.start({"quillmere:///?frames=0&click=link-download-named"});
  fs::path saved = program.downloads() / "report (4).pdf";
  EXPECT_TRUE(wait_until(
      [&] { return read_file(saved) == quillmere::devserver::download_body("report.pdf"); }));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved)));
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
  ASSERT_TRUE(wait_until([&] { return !announced().empty(); }));
  std::this_thread::sleep_for(1s);
  auto lines = announced();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("report (4).pdf"), std::string::npos) << lines[0];
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(program.downloads()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected = planted;
  expected.push_back("report (4).pdf");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected) << "the links stay, and nothing else is left";
}

// Downloads that used to be lost: three of one name at once, a name longer
// than the file system takes, and names that are not UTF-8. Each lands
// whole under a name of its own and is announced.
TEST_F(ProgramE2E, EveryDownloadLandsWholeUnderANameOfItsOwn) {
  Program program("download-names");
  program.start({"quillmere:///?frames=0&click=link-download-three"});
  const std::vector<std::string> three = {"report.pdf", "report (2).pdf", "report (3).pdf"};
  EXPECT_TRUE(wait_until([&] {
    for (const auto& name : three)
      if (read_file(program.downloads() / name) !=
          quillmere::devserver::download_body("report.pdf"))
        return false;
    return true;
  })) << "three downloads of one name at once";

  // Each name arrives through a link to the application's download address.
  const std::string long_stem(300, 'a');
  std::string cjk, cjk_escaped;  // 90 times U+6587, 270 bytes
  for (int i = 0; i < 90; ++i) {
    cjk += "\xE6\x96\x87";
    cjk_escaped += "%E6%96%87";
  }
  struct Case {
    std::string link_name;  // as written in the link
    std::string served;     // the name the server suggests
    std::string expected;   // the file's name
  } cases[] = {
      {long_stem + ".pdf", long_stem + ".pdf", std::string(240, 'a') + ".pdf"},
      {"caf%E9.txt", "caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
      {cjk_escaped + ".pdf", cjk + ".pdf", cjk.substr(0, 240) + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(program.second_launch({"quillmere://download/" + c.link_name}), 0);
    EXPECT_TRUE(wait_until([&] {
      return read_file(program.downloads() / c.expected) ==
             quillmere::devserver::download_body(c.served);
    })) <<
        [&] {
          std::string seen;
          for (const auto& e : fs::directory_iterator(program.downloads()))
            seen += e.path().filename().string() + "\n";
          return seen;
        }();
  }
  EXPECT_TRUE(wait_until([&] {
    std::size_t announced = 0;
    for (const auto& line : lines_of(env("E2E_NOTIFY_LOG")))
      if (line.find("Download finished") != std::string::npos) ++announced;
    return announced >= 6;
  }));
}

// A download that cannot be saved (a folder that takes no file) is not
// announced as finished.
TEST_F(ProgramE2E, AFailedDownloadLeavesNothingAndIsNotAnnounced) {
  Program program("download-fails");
  program.set_env = {{"XDG_DOWNLOAD_DIR", "/proc/self"}};
  std::size_t mark = lines_of(env("E2E_NOTIFY_LOG")).size();
  program.start({"quillmere://download/nowhere.pdf"});
  ASSERT_TRUE(wait_until([&] { return !Server::get().requests("/download/nowhere.pdf").empty(); }));
  // A notification of the page's own, shown after the download has ended.
  EXPECT_EQ(program.second_launch({"quillmere://?run=notify&frames=0"}), 0);
  auto since_mark = [&] {
    auto lines = lines_of(env("E2E_NOTIFY_LOG"));
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(mark, lines.size())));
    return lines;
  };
  ASSERT_TRUE(wait_until([&] {
    for (const auto& line : since_mark())
      if (line.find("From the stand-in page") != std::string::npos) return true;
    return false;
  }));
  for (const auto& line : since_mark())
    EXPECT_EQ(line.find("Download finished"), std::string::npos) << line;
}

// With no Downloads folder known, the XDG default is made and used, never
// the folder the program was started in.
TEST_F(ProgramE2E, WithoutAKnownDownloadsFolderTheDefaultIsMade) {
  Program program("download-default");
  program.unset_env = {"XDG_DOWNLOAD_DIR"};
  fs::path home = env("HOME");
  fs::remove_all(home / "Downloads");
  program.start({"quillmere:///?frames=0&click=link-download-named"});
  EXPECT_TRUE(wait_until([&] {
    return read_file(home / "Downloads" / "report.pdf") ==
           quillmere::devserver::download_body("report.pdf");
  }));
  EXPECT_FALSE(fs::exists(fs::current_path() / "report.pdf"));
  fs::remove_all(home / "Downloads");
}

// The session is the user's alone: the data, cache and cookie folders are
// 0700 and the cookie store 0600, also when an earlier run left them open.
TEST_F(ProgramE2E, DataCacheAndCookiesArePrivate) {
  Program program("private");
  fs::path cache = fs::path(env("XDG_CACHE_HOME")) / "com.quillmere.desktop";
  fs::path webview = program.data_dir() / "webview";
  fs::create_directories(webview);
  fs::create_directories(cache);
  std::ofstream(webview / "cookies.sqlite").close();
  fs::permissions(program.data_dir(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  fs::permissions(webview / "cookies.sqlite", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  program.start({"quillmere:///?frames=0"});
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  for (const fs::path& dir : {program.data_dir(), webview, cache, cache / "webview"}) {
    EXPECT_TRUE(wait_until([&] { return fs::is_directory(dir); })) << dir;
    EXPECT_EQ(mode(dir), fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(mode(webview / "cookies.sqlite"), fs::perms::owner_read | fs::perms::owner_write);
}

// Stored files that are not regular files never hold the start, and a
// saved window larger than the screen or off it is brought onto it.
TEST_F(ProgramE2E, StoredFilesCannotHoldOrMisplaceTheWindow) {
  Program program("stored-files");
  fs::create_directories(program.data_dir());
  ASSERT_EQ(::mkfifo(program.last_host().c_str(), 0600), 0);
  struct Saved {
    int x, y, width, height;
  } cases[] = {{0, 0, 32767, 32767}, {5000, 4000, 900, 700}};
  X x;
  for (const auto& c : cases) {
    std::ofstream(program.data_dir() / ".window-state.json") << nlohmann::json{
        {"main",
         {{"x", c.x},
          {"y", c.y},
          {"width", c.width},
          {"height", c.height},
          {"maximized", false},
          {"visible", true},
          {"decorated", true},
          {"fullscreen", false}}}}.dump();
    program.start({"quillmere:///?frames=0"});
    ASSERT_TRUE(wait_until([&] { return x.viewable(); })) << "no window";
    auto w = x.main_window();
    ASSERT_TRUE(w);
    auto g = x.geometry(*w);
    ASSERT_TRUE(g);
    EXPECT_LE(g->width, 1920);
    EXPECT_LE(g->height, 1080);
    EXPECT_GE(g->x, 0);
    EXPECT_GE(g->y, 0);
    EXPECT_LE(g->x + g->width, 1920);
    EXPECT_LE(g->y + g->height, 1080);
    program.stop();
    EXPECT_TRUE(wait_until([&] { return !x.main_window(); }));
  }
}

// A release published on the stand-in server is downloaded, verified and
// installed in place of the program's folder, and the restart question
// appears; clicking "Restart" restarts the program, "Later" does not. The
// program runs from a copy in a folder of its own, marked as installed, which
// the update replaces.
TEST_F(ProgramE2E, PublishedUpdateIsInstalledAndRestartsOnlyWhenTheUserSaysSo) {
  fs::path work = fs::path(env("E2E_ROOT")) / "update";
  fs::remove_all(work);
  fs::path installed = work / "install" / "quillmere";
  fs::create_directories(installed);
  copy_program(installed);
  std::ofstream(installed / "VERSION") << "0.1.2";
  // Marked as the install marks the program's folder: only such a folder is
  // ever replaced by an update.
  std::ofstream(installed / ".quillmere-installed-files")
      << "# The program's installed folder: it holds these entries and no other.\n"
         "VERSION\nplatform-gtk.so\nquillmere\nweb-extension\n";

  // The package: one top folder holding the new program folder.
  fs::path stage = work / "stage" / "quillmere-0.2.0";
  fs::create_directories(stage);
  copy_program(stage);
  std::ofstream(stage / "VERSION") << "0.2.0";
  fs::path package = work / "quillmere-0.2.0.tar.gz";
  std::string tar =
      "tar -C '" + (work / "stage").string() + "' -czf '" + package.string() + "' quillmere-0.2.0";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  std::string sign = "minisign -S -s '" + std::string(UPDATE_KEY) + "' -m '" + package.string() +
                     "' -t 'version:0.2.0' > /dev/null";
  ASSERT_EQ(std::system(sign.c_str()), 0);
  std::string signature = command_output("base64 -w0 '" + package.string() + ".minisig'");
  ASSERT_FALSE(signature.empty());

  httplib::Client client("127.0.0.1", kPort);
  std::string bytes = read_file(package);
  ASSERT_TRUE(
      client.Put("/__control/packages/quillmere-0.2.0.tar.gz", bytes, "application/octet-stream"));
  Server::get().post("/__control/feed",
                     json{{"status", 200},
                          {"body",
                           {{"version", "0.2.0"},
                            {"url", "{{origin}}/packages/quillmere-0.2.0.tar.gz"},
                            {"signature", signature}}}});

  Program program("update", (installed / "quillmere").string());
  program.start();
  // The first check comes 10 seconds after set-up.
  EXPECT_TRUE(wait_until(
      [] { return !Server::get().requests("/packages/quillmere-0.2.0.tar.gz").empty(); }, 60s));
  EXPECT_TRUE(wait_until([&] { return read_file(installed / "VERSION") == "0.2.0"; }, 30s))
      << "the update was not installed";
  auto feed = Server::get().requests("/desktop/linux-x86_64/latest.json");
  ASSERT_FALSE(feed.empty());
  X x;
  EXPECT_TRUE(wait_until([&] {
    return find_window(x.display, DefaultRootWindow(x.display), "Update installed").has_value();
  })) << "no restart question";
  screenshot("program-update-question");
  // A dialog of its own, not tied to the program's window.
  if (auto question = find_window(x.display, DefaultRootWindow(x.display), "Update installed")) {
    Window parent = 0;
    EXPECT_FALSE(XGetTransientForHint(x.display, *question, &parent)) << "parent " << parent;
  }
  EXPECT_TRUE(program.running()) << "the program restarted without being asked";

  // "Restart": the program ends its loop and starts again from its folder
  // (the same process, a new window and a new page load).
  auto first_window = x.main_window();
  ASSERT_TRUE(first_window);
  x.mark(*first_window);
  std::size_t page_loads = Server::get().requests("/").size();
  ASSERT_TRUE(answer_question(x, "Update installed", Button::confirm));
  EXPECT_TRUE(wait_until([&] {
    auto w = x.main_window();
    return w && !x.marked(*w) && x.viewable();
  })) << "no new window after the restart";
  EXPECT_TRUE(wait_until([&] { return Server::get().requests("/").size() > page_loads; }));
  EXPECT_TRUE(program.running());

  // The restarted program (still built as 0.1.2) finds the release again and
  // asks again; "Later" leaves it running as it is.
  EXPECT_TRUE(wait_until(
      [&] {
        return find_window(x.display, DefaultRootWindow(x.display), "Update installed").has_value();
      },
      60s))
      << "no second restart question";
  auto second_window = x.main_window();
  ASSERT_TRUE(second_window);
  x.mark(*second_window);
  ASSERT_TRUE(answer_question(x, "Update installed", Button::cancel));
  EXPECT_TRUE(wait_until([&] {
    return !find_window(x.display, DefaultRootWindow(x.display), "Update installed").has_value();
  })) << "the question stayed";
  std::this_thread::sleep_for(2s);
  auto still = x.main_window();
  EXPECT_TRUE(still && x.marked(*still)) << "the program restarted after \"Later\"";
  EXPECT_TRUE(program.running());
}

// The page gets the window's inner size, 1280 by 820, whatever the menu bar
// above it takes; made smaller than its minimum, the window keeps the page
// at 720 by 520.
TEST_F(ProgramE2E, ThePageAreaIsTheInnerSizeAndNeverLessThanTheMinimum) {
  Program program("page-area");
  program.start({"quillmere:///?frames=0&area=1"});
  auto page_area = [] {
    std::string area;
    for (const auto& e : Server::get().events())
      if (e.value("source", "") == "page-area") area = e.value("outcome", "");
    return area;
  };
  EXPECT_TRUE(wait_until([&] { return page_area() == "1280x820"; })) << page_area();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  Window main = *x.main_window();
  auto window = x.geometry(main);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 1280);
  EXPECT_GT(window->height, 820) << "no room for the menu bar";
  const int menu_bar = window->height - 820;

  x.move_resize(main, {100, 100, 400, 300});
  EXPECT_TRUE(wait_until([&] { return page_area() == "720x520"; })) << page_area();
  auto smallest = x.geometry(main);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->width, 720);
  EXPECT_EQ(smallest->height, 520 + menu_bar);

  x.move_resize(main, {100, 100, 1000, 700});
  EXPECT_TRUE(wait_until([&] { return page_area() == "1000x" + std::to_string(700 - menu_bar); }))
      << page_area();
}

// The window's place and size outlive the program: moved and resized, saved,
// and given back to the next start before the window is first shown.
TEST_F(ProgramE2E, WindowPlaceAndSizeAreRestoredAtTheNextStart) {
  X x;
  const X::Geometry moved{64, 48, 900, 640};
  {
    Program program("window-state");
    program.start();
    ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
    x.move_resize(*x.main_window(), moved);
    EXPECT_TRUE(wait_until([&] { return x.placed(*x.main_window()) == moved; }));
    fs::path state = program.data_dir() / ".window-state.json";
    EXPECT_TRUE(wait_until([&] {
      auto saved = json::parse(read_file(state), nullptr, false);
      return saved.contains("main") && saved["main"].value("width", 0) == moved.width &&
             saved["main"].value("x", -1) == moved.x;
    })) << read_file(state);
  }
  Program again("window-state", PROGRAM, /*keep_data=*/true);
  again.start();
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  auto restored = x.placed(*x.main_window());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->x, moved.x);
  EXPECT_EQ(restored->y, moved.y);
  EXPECT_EQ(restored->width, moved.width);
  EXPECT_EQ(restored->height, moved.height);

  // Moved again, then brought forward by a second launch: it stays where the
  // user put it.
  const X::Geometry elsewhere{200, 150, 900, 640};
  x.move_resize(*x.main_window(), elsewhere);
  ASSERT_TRUE(wait_until([&] { return x.placed(*x.main_window()) == elsewhere; }));
  EXPECT_EQ(again.second_launch({}), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(x.placed(*x.main_window()), elsewhere);
}

}  // namespace

namespace {

// Another program's window, which takes the focus when it appears.
struct OtherWindow {
  X& x;
  Window w;
  explicit OtherWindow(X& on) : x(on) {
    w = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 300, 200, 400, 300, 0, 0,
                            0xffffff);
    XStoreName(x.display, w, "Another program");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(x.display, w, &hints);
    XMapWindow(x.display, w);
    XFlush(x.display);
  }
  ~OtherWindow() {
    XDestroyWindow(x.display, w);
    XFlush(x.display);
  }
};

// What windows ask of the desktop from the time it is made: activation
// requests (_NET_ACTIVE_WINDOW) with the user timestamp each carries, and
// startup-notification messages (a launch's startup is completed with
// remove: ID="<startup id>").
class DesktopRecorder {
 public:
  DesktopRecorder() {
    XSelectInput(display_, DefaultRootWindow(display_),
                 SubstructureNotifyMask | PropertyChangeMask);
    XSync(display_, False);
  }
  ~DesktopRecorder() { XCloseDisplay(display_); }
  std::vector<Time> timestamps(Window w) {
    read();
    return activations_[w];
  }
  std::vector<std::string> startup_messages() {
    read();
    return startup_messages_;
  }

 private:
  void read() {
    Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    Atom begin = XInternAtom(display_, "_NET_STARTUP_INFO_BEGIN", False);
    Atom more = XInternAtom(display_, "_NET_STARTUP_INFO", False);
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != ClientMessage) continue;
      const auto& m = e.xclient;
      if (m.message_type == active) {
        activations_[m.window].push_back(static_cast<Time>(m.data.l[1]));
      } else if (m.message_type == begin || m.message_type == more) {
        // A message comes in 20-byte pieces and ends with a NUL byte.
        std::string& text = partial_[m.window];
        if (m.message_type == begin) text.clear();
        for (int i = 0; i < 20; ++i) {
          if (m.data.b[i] == '\0') {
            startup_messages_.push_back(text);
            text.clear();
            break;
          }
          text += m.data.b[i];
        }
      }
    }
  }
  Display* display_ = XOpenDisplay(nullptr);
  std::map<Window, std::vector<Time>> activations_;
  std::map<Window, std::string> partial_;
  std::vector<std::string> startup_messages_;
};

// Desktops with focus-stealing prevention raise a window only for a request
// that proves the user asked: the launch's startup id (its timestamp), or a
// current user timestamp. The window manager here raises it either way; the
// requests show what the program sent.
TEST_F(ProgramE2E, ASecondLaunchRaisesTheWindowWithTheLaunchsTokenOrATimestamp) {
  Program program("raise");
  program.start();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  Window main = *x.main_window();
  for (bool with_token : {true, false}) {
    SCOPED_TRACE(with_token ? "with the launch's startup id" : "without a token");
    OtherWindow other(x);
    ASSERT_TRUE(wait_until([&] { return x.active_window() == other.w; }))
        << "the other window did not take the focus";
    DesktopRecorder recorder;
    Time before = x.server_time();
    std::string token = "e2e-browser-" + std::to_string(before) + "_TIME" + std::to_string(before);
    std::vector<std::pair<std::string, std::string>> env;
    if (with_token) env.emplace_back("DESKTOP_STARTUP_ID", token);
    EXPECT_EQ(program.second_launch({}, env), 0);
    EXPECT_TRUE(wait_until([&] { return x.active_window() == main; }))
        << "the window was not made active";
    auto stacking = x.property(DefaultRootWindow(x.display), "_NET_CLIENT_LIST_STACKING");
    ASSERT_FALSE(stacking.empty());
    EXPECT_EQ(stacking.back(), main) << "the window is not on top";
    std::vector<Time> times;
    EXPECT_TRUE(wait_until([&] { return !(times = recorder.timestamps(main)).empty(); }));
    for (Time t : times) EXPECT_GE(t, before) << "a request without a current user timestamp";
    if (with_token && !times.empty()) {
      EXPECT_EQ(times.front(), before);
    }
    // The launch's startup notification is completed with its id.
    auto completed = "remove: ID=\"" + token + "\"";
    std::vector<std::string> messages;
    if (with_token) {
      EXPECT_TRUE(wait_until([&] {
        messages = recorder.startup_messages();
        return std::count(messages.begin(), messages.end(), completed) > 0;
      })) << ::testing::PrintToString(messages);
    } else {
      messages = recorder.startup_messages();
      EXPECT_EQ(std::count(messages.begin(), messages.end(), completed), 0);
    }
  }
}

// Runs a command with extra environment variables, its output to `log`;
// returns its exit status (-1 when it did not end within 60 s).
int run_command(const std::vector<std::string>& argv,
                const std::vector<std::pair<std::string, std::string>>& extra_env,
                const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The processes running the executable.
std::vector<pid_t> processes_of(const fs::path& executable) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (fs::read_symlink(entry.path() / "exe", ec) == executable)
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// The value of a key of the launcher entry, as written.
std::string entry_value(const fs::path& entry, const std::string& key) {
  for (const auto& line : lines_of(entry))
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

// A startup-notification message's kind ("new", "remove", ...) and the
// value of its ID key, unquoted and unescaped ("" when it has none).
std::pair<std::string, std::string> startup_kind_and_id(const std::string& message) {
  auto colon = message.find(':');
  if (colon == std::string::npos) return {};
  std::string kind = message.substr(0, colon), id;
  for (std::size_t i = colon + 1; i < message.size();) {
    while (i < message.size() && message[i] == ' ') ++i;
    auto equals = message.find('=', i);
    if (equals == std::string::npos) break;
    std::string key = message.substr(i, equals - i), value;
    i = equals + 1;
    bool quoted = i < message.size() && message[i] == '"';
    if (quoted) ++i;
    for (; i < message.size(); ++i) {
      char c = message[i];
      if (c == '\\' && i + 1 < message.size()) {
        value += message[++i];
      } else if (quoted ? c == '"' : c == ' ') {
        ++i;
        break;
      } else {
        value += c;
      }
    }
    if (key == "ID") id = value;
  }
  return {kind, id};
}

// The ids of the startup-notification messages of one kind, in order.
std::vector<std::string> startup_ids(const std::vector<std::string>& messages,
                                     const std::string& kind) {
  std::vector<std::string> ids;
  for (const auto& message : messages)
    if (auto [k, id] = startup_kind_and_id(message); k == kind && !id.empty()) ids.push_back(id);
  return ids;
}

bool completed(const std::vector<std::string>& messages, const std::string& id) {
  auto removed = startup_ids(messages, "remove");
  return std::find(removed.begin(), removed.end(), id) != removed.end();
}

// The program as a desktop meets it once installed: the build installed
// with cmake --install into a prefix whose path has a space, a dollar sign
// and quotes in it (the end-to-end build put in place of the installed
// executable, so that it opens the stand-in server), its share folder the
// desktop's XDG_DATA_HOME, registered with update-desktop-database. GIO
// then opens quillmere:// links with the installed entry, and a launcher
// (gtk-launch, which starts entries with startup notification) gives the
// program a startup id that it completes, first when it starts and again
// when a later launch raises its window.
TEST_F(ProgramE2E, TheInstalledEntryTakesLinksAndLaunchesFromTheDesktop) {
  const fs::path root = fs::path(env("E2E_ROOT")) / "installed";
  fs::remove_all(root);
  const fs::path prefix = root / "my apps $HOME 'q'";
  const fs::path log = root / "commands.log";
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all);
  ASSERT_EQ(run_command({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix}, {}, log), 0)
      << read_file(log);
  const fs::path installed = prefix / INSTALLED_PROGRAM_DIR / "quillmere";
  ASSERT_TRUE(fs::is_regular_file(installed)) << read_file(log);
  fs::copy_file(PROGRAM, installed, fs::copy_options::overwrite_existing);
  const fs::path applications = prefix / "share" / "applications";
  const fs::path entry = applications / "com.quillmere.desktop.desktop";
  ASSERT_EQ(run_command({"update-desktop-database", applications}, {}, log), 0) << read_file(log);
  const std::vector<std::pair<std::string, std::string>> desktop = {
      {"XDG_DATA_HOME", prefix / "share"}, {"XDG_RUNTIME_DIR", root / "runtime"}};
  const fs::path mime = root / "mime.log";
  EXPECT_EQ(run_command({"gio", "mime", "x-scheme-handler/quillmere"}, desktop, mime), 0);
  EXPECT_TRUE(std::regex_search(
      read_file(mime), std::regex("Default application .*: com\\.quillmere\\.desktop\\.desktop")))
      << read_file(mime);

  // Programs a launcher starts end as orphans: this test adopts them, and
  // ends every process of the installed program when it is done, whatever
  // it got to.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct EndInstalled {
    fs::path executable;
    ~EndInstalled() {
      for (pid_t pid : processes_of(executable)) {
        ::kill(pid, SIGTERM);
        wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0; },
                   10s);
      }
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  } end_installed{installed};

  X x;
  DesktopRecorder recorder;
  ASSERT_EQ(run_command({"gtk-launch", "com.quillmere.desktop.desktop"}, desktop, log), 0)
      << read_file(log);
  ASSERT_TRUE(wait_until([&] { return x.viewable(); })) << read_file(log);
  Window main = *x.main_window();
  // The window is the installed program's: the entry named exactly it.
  auto pids = x.property(main, "_NET_WM_PID");
  ASSERT_FALSE(pids.empty()) << "the window names no process";
  const pid_t program = static_cast<pid_t>(pids[0]);
  EXPECT_EQ(processes_of(installed), std::vector<pid_t>{program});
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));

  // One application id: the window's class and instance name, the entry's
  // id and its StartupWMClass.
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x.display, main, &hint));
  std::string res_name = hint.res_name, res_class = hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  EXPECT_EQ(res_name, "com.quillmere.desktop");
  EXPECT_EQ(res_class, "com.quillmere.desktop");
  EXPECT_EQ(entry_value(entry, "StartupWMClass"), res_class);
  EXPECT_EQ(entry_value(entry, "StartupNotify"), "true");

  // The launch was announced with an id, and the program completed it.
  std::vector<std::string> messages, ids;
  ASSERT_TRUE(wait_until([&] {
    messages = recorder.startup_messages();
    return !(ids = startup_ids(messages, "new")).empty();
  })) << ::testing::PrintToString(messages);
  const std::string first = ids.front();
  EXPECT_TRUE(wait_until([&] {
    messages = recorder.startup_messages();
    return completed(messages, first);
  })) << ::testing::PrintToString(messages);

  // A link opened through GIO reaches the running program's window.
  EXPECT_EQ(run_command({"gio", "open", "quillmere://workspace/x"}, desktop, log), 0)
      << read_file(log);
  EXPECT_TRUE(wait_until([] { return requested("/workspace/x", kAppHost); }));

  // A second launch from the launcher, while another window has the focus,
  // raises the window and completes that launch's own startup id.
  OtherWindow other(x);
  ASSERT_TRUE(wait_until([&] { return x.active_window() == other.w; }));
  ASSERT_EQ(run_command({"gtk-launch", "com.quillmere.desktop.desktop"}, desktop, log), 0)
      << read_file(log);
  ASSERT_TRUE(wait_until([&] {
    messages = recorder.startup_messages();
    return (ids = startup_ids(messages, "new")).size() >= 2;
  })) << ::testing::PrintToString(messages);
  const std::string second = ids.back();
  EXPECT_NE(second, first);
  EXPECT_TRUE(wait_until([&] {
    messages = recorder.startup_messages();
    return completed(messages, second);
  })) << ::testing::PrintToString(messages);
  EXPECT_TRUE(wait_until([&] { return x.active_window() == main; }))
      << "the window was not made active";
  EXPECT_EQ(count_windows(x.display, DefaultRootWindow(x.display), "Quillmere"), 1);
  EXPECT_EQ(::kill(program, 0), 0) << "the program ended";
}

TEST_F(ProgramE2E, AMinimisedWindowComesBackOnASecondLaunch) {
  Program program("minimise");
  program.start();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  Window main = *x.main_window();
  XIconifyWindow(x.display, main, DefaultScreen(x.display));
  XFlush(x.display);
  ASSERT_TRUE(wait_until([&] { return x.in_state(main, {"_NET_WM_STATE_HIDDEN"}); }))
      << "the window manager did not minimise the window";
  EXPECT_FALSE(x.viewable());
  EXPECT_EQ(program.second_launch({"quillmere-not-a-link"}), 0);
  EXPECT_TRUE(wait_until([&] {
    return x.viewable() && !x.in_state(main, {"_NET_WM_STATE_HIDDEN"}) && x.active_window() == main;
  })) << "the window did not come back, restored and active";
}

// Maximised and full-screen windows, made so through the window manager,
// are kept so and restored so at the next start; leaving the state gives
// back the window's own size.
TEST_F(ProgramE2E, MaximisedAndFullScreenWindowsAreRestoredSo) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"maximized", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
      {"fullscreen", "_NET_WM_STATE_FULLSCREEN", nullptr},
  };
  X x;
  auto states = [](const Case& c) {
    return c.second ? std::vector<const char*>{c.first, c.second}
                    : std::vector<const char*>{c.first};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string("wm-") + c.name;
    X::Geometry own;
    {
      Program program(name);
      program.start();
      ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
      Window main = *x.main_window();
      own = *x.geometry(main);
      x.change_state(main, 1, c.first, c.second);
      ASSERT_TRUE(wait_until([&] { return x.in_state(main, states(c)); }))
          << "the window manager did not change the window";
      // It fills the screen (full screen) or the work area (maximised).
      auto area = x.property(DefaultRootWindow(x.display), "_NET_WORKAREA");
      ASSERT_GE(area.size(), 4u);
      X::Geometry fills = c.second
                              ? X::Geometry{static_cast<int>(area[0]), static_cast<int>(area[1]),
                                            static_cast<int>(area[2]), static_cast<int>(area[3])}
                              : X::Geometry{0, 0, 1920, 1080};
      EXPECT_TRUE(wait_until([&] { return x.geometry(x.frame(main)) == fills; }))
          << ::testing::PrintToString(*x.geometry(x.frame(main)));
      fs::path state = program.data_dir() / ".window-state.json";
      EXPECT_TRUE(wait_until([&] {
        auto saved = json::parse(read_file(state), nullptr, false);
        return saved.contains("main") && saved["main"].value(c.name, false);
      })) << read_file(state);
    }
    Program again(name, PROGRAM, /*keep_data=*/true);
    again.start();
    ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
    Window main = *x.main_window();
    EXPECT_TRUE(wait_until([&] { return x.in_state(main, states(c)); }))
        << "not restored " << c.name;
    x.change_state(main, 0, c.first, c.second);
    EXPECT_TRUE(wait_until([&] {
      auto g = x.geometry(main);
      return !x.in_state(main, {c.first}) && g && g->width == own.width && g->height == own.height;
    })) << "the window's own size did not come back";
  }
}

// A launch whose arguments are too large to hand over fails with a message
// and starts nothing: the running program keeps its window (and whatever it
// holds, such as a sign-in in progress) and still takes later launches.
TEST_F(ProgramE2E, ASecondLaunchTooLargeToHandOverFailsAndStartsNothing) {
  Program program("too-large");
  program.start();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  // 1.2 MB in ten arguments (one argument may hold at most 128 kB).
  std::vector<std::string> big(10, std::string(120000, 'q'));
  std::string error;
  int status = program.second_launch(big, {}, &error);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "the launch became a second program";
  EXPECT_NE(error.find("the arguments of this launch are too long to hand to the running program"),
            std::string::npos)
      << error;
  EXPECT_EQ(count_windows(x.display, DefaultRootWindow(x.display), "Quillmere"), 1);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.second_launch({"quillmere-not-a-link"}), 0);
}

// Without a runtime folder the single-instance socket lives under the home
// folder, however long its path: the program starts, and a second launch
// hands its link over.
TEST_F(ProgramE2E, ALongHomeFolderPathWithoutARuntimeFolder) {
  Program program("long-home");
  fs::path home =
      fs::path(env("E2E_ROOT")) / "program-long-home" / std::string(60, 'h') / std::string(60, 'o');
  fs::create_directories(home);
  program.unset_env = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
  program.set_env["HOME"] = home.string();
  program.start();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  EXPECT_TRUE(fs::is_socket(home / ".cache" / "com.quillmere.desktop" / "run" / "instance.sock"));
  std::string error;
  EXPECT_EQ(program.second_launch({"quillmere://after-long-home"}, {}, &error), 0) << error;
  EXPECT_TRUE(wait_until([] { return requested("/after-long-home", kAppHost); }));
  EXPECT_EQ(count_windows(x.display, DefaultRootWindow(x.display), "Quillmere"), 1);
}

// Another local process that connects to the single-instance socket and
// closes again, as fast as it can, does not make a second launch fail or
// lose its link.
TEST_F(ProgramE2E, SecondLaunchesKeepTheirLinksWhileTheSocketIsChurned) {
  Program program("churn");
  program.start();
  X x;
  ASSERT_TRUE(wait_until([&] { return x.viewable(); }));
  ASSERT_TRUE(wait_until([] { return requested("/", kAppHost); }));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path =
      (program.runtime_dir() / "com.quillmere.desktop" / "instance.sock").string();
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::vector<std::thread> churners;
  for (int i = 0; i < 4; ++i) {
    churners.emplace_back([&] {
      while (!stop) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++churned;
        ::close(fd);
      }
    });
  }
  // One link at a time: a link that comes while the page of the one before
  // is still loading replaces it.
  for (int i = 0; i < 6; ++i) {
    std::string path = "/churned-" + std::to_string(i);
    std::string error;
    EXPECT_EQ(program.second_launch({"quillmere:/" + path}, {}, &error), 0)
        << "launch " << i << ": " << error;
    EXPECT_TRUE(wait_until([&] { return requested(path, kAppHost); })) << path << " was lost";
  }
  stop = true;
  for (auto& t : churners) t.join();
  EXPECT_GT(churned.load(), 1000) << "the socket was hardly churned";
}

}  // namespace
