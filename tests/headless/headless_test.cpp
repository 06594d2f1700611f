// The headless backend: its event loop, the recording of window operations
// and their injected failures, the driving calls reaching the window events,
// and the desktop services.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_backend.hpp"
#include "tests/support/outcome.hpp"

namespace platform::headless {
namespace {

using namespace std::chrono_literals;
using platform::testing::outcome_of;

// Generous: only reached when something is broken.
constexpr auto kPatience = 10s;

// Parses a literal address for the tests; when parsing fails, the failure is recorded against the
// running test together with the text that did not parse.
url::Url U(std::string_view text) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Records every event as text and answers as configured.
class FakeEvents final : public WindowEvents {
 public:
  // Logs "started <href>" or "finished <href>" so that a test can compare the whole order of
  // events as plain strings.
  void page_load(PageLoadEvent event, const url::Url& url) override {
    log.push_back(std::string(event == PageLoadEvent::started ? "started " : "finished ") +
                  url.href());
  }
  // Logs the request, then answers with allow_navigation, which lets each test decide whether the
  // backend may move the page.
  bool navigation(const url::Url& url) override {
    log.push_back("navigation " + url.href());
    return allow_navigation;
  }
  // The features are ignored; the answer is whatever new_window_answer holds, which is deny unless
  // a test changes it.
  NewWindowResponse new_window(const url::Url& url, const NewWindowFeatures&) override {
    log.push_back("new_window " + url.href());
    return new_window_answer;
  }
  // DownloadEvent is a variant. A request is logged before any replacement, so the log shows the
  // proposed path even when replace_destination then changes it. A finished download logs its
  // path, or "-" when there is none, followed by ok or failed. Both kinds of event answer with
  // allow_download.
  bool download(DownloadEvent& event) override {
    if (auto* requested = std::get_if<DownloadRequested>(&event)) {
      log.push_back("download " + requested->url.href() + " " + requested->destination.string());
      if (replace_destination) requested->destination = *replace_destination;
    } else {
      const auto& finished = std::get<DownloadFinished>(event);
      log.push_back("finished " + finished.url.href() + " " +
                    (finished.path ? finished.path->string() : "-") + " " +
                    (finished.success ? "ok" : "failed"));
    }
    return allow_download;
  }
  // Returns refuse_close. As the CloseRequests test shows, true keeps the window open and false
  // lets it close.
  bool close_requested() override {
    log.push_back("close_requested");
    return refuse_close;
  }
  void destroyed() override { log.push_back("destroyed"); }
  // Logs the command and the origin stamped on the request, then passes the request on to on_ipc,
  // which is where tests reply. Without on_ipc the request is never answered.
  void ipc(IpcRequest request) override {
    log.push_back("ipc " + request.command + " from " + request.stamped_origin);
    if (on_ipc) on_ipc(std::move(request));
  }

  // Every callback appends exactly one line here, and tests compare the whole vector.
  std::vector<std::string> log;
  bool allow_navigation = true;
  NewWindowResponse new_window_answer = NewWindowResponse::deny;
  // When set, this path replaces the destination of each download request.
  std::optional<std::filesystem::path> replace_destination;
  bool allow_download = true;
  bool refuse_close = false;
  // Receives the request by value, together with its reply callable, which it may copy and call
  // later or from another thread.
  std::function<void(IpcRequest)> on_ipc;
};

// Builds a spec with only a label and a start address; every other field keeps its default.
WindowSpec Spec(std::string label, WebviewUrl url) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  return spec;
}

// A backend with one window "main" on https://app.example/.
struct Fixture {
  // create_window hands back the owning pointer, while backend.window() is only a lookup by label.
  // The fixture therefore keeps both: it owns the window through one and drives it through the
  // other.
  Fixture() {
    auto made = backend.create_window(Spec("main", ExternalUrl{U("https://app.example/")}), events);
    EXPECT_TRUE(made);
    owned = std::move(*made);
    window = backend.window("main");
  }
  HeadlessBackend backend;
  FakeEvents events;
  // Declared after backend and events, so it is destroyed first, before the events object the
  // window reports to and the backend that lists it.
  std::unique_ptr<NativeWindow> owned;
  HeadlessWindow* window = nullptr;
};

// --- event loop ------------------------------------------------------------

TEST(HeadlessLoop, RunCallsReadyThenTasksInOrderUntilQuit) {
  // 0 is included, so a quit with code 0 must still come back as 0 and not be confused with
  // running without a quit.
  for (int code : {0, 3, 101}) {
    HeadlessBackend backend;
    std::vector<std::string> order;
    // ready queues a and b, and a queues c. Tasks run first in, first out, so the order is ready,
    // a, b, c.
    int result = backend.run([&] {
      order.push_back("ready");
      backend.post([&] {
        order.push_back("a");
        backend.post([&] {
          order.push_back("c");
          // After quit, run returns once this task ends, so the task posted on the next line does
          // not run inside run().
          backend.quit(code);
          backend.post([&] { order.push_back("after quit"); });
        });
      });
      backend.post([&] { order.push_back("b"); });
    });
    EXPECT_EQ(result, code);
    EXPECT_EQ(backend.quit_code(), code);
    EXPECT_EQ(order, (std::vector<std::string>{"ready", "a", "b", "c"}));
    // The task queued after quit stays queued for the test to run.
    backend.run_pending();
    EXPECT_EQ(order.back(), "after quit");
  }
}

// A task posted from another thread must run on the thread that drives the loop, which here is the
// main thread.
TEST(HeadlessLoop, PostAndQuitFromOtherThreads) {
  HeadlessBackend backend;
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread poster([&] { backend.post([&] { ran_on = std::this_thread::get_id(); }); });
  // run_until drives the loop until the predicate holds, giving true, or until the patience runs
  // out, giving false.
  EXPECT_TRUE(backend.run_until([&] { return ran_on != std::thread::id{}; }, kPatience));
  poster.join();
  EXPECT_EQ(ran_on, main_id);

  std::thread quitter;
  // A quit from another thread must also end run. The thread is joined only after run has
  // returned.
  int result = backend.run([&] { quitter = std::thread([&] { backend.quit(7); }); });
  quitter.join();
  EXPECT_EQ(result, 7);
}

TEST(HeadlessLoop, StepwiseDriving) {
  HeadlessBackend backend;
  std::vector<int> order;
  // start calls only on_ready. The tasks it posts stay queued until run_pending or run_until
  // drives them.
  backend.start([&] {
    backend.post([&] {
      order.push_back(1);
      backend.post([&] { order.push_back(3); });
    });
    backend.post([&] { order.push_back(2); });
  });
  EXPECT_TRUE(order.empty()) << "start only calls on_ready";
  // run_pending keeps going until the queue is empty, including tasks queued during the drain, so
  // 3 runs in this same call.
  backend.run_pending();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // A predicate that never holds with zero patience returns false at once, and no quit code is
  // left behind.
  EXPECT_FALSE(backend.run_until([] { return false; }, 0ms));
  EXPECT_EQ(backend.quit_code(), std::nullopt);

  // Only the restart count is recorded. A run with no ready callback is expected to return 0.
  backend.restart();
  EXPECT_EQ(backend.restart_count(), 1);
  EXPECT_EQ(backend.run(nullptr), 0);
}

// --- windows ---------------------------------------------------------------

TEST(HeadlessWindows, CreationLoadsTheStartAddressWithoutCallingEvents) {
  struct Case {
    WebviewUrl url;
    const char* expected;
  };
  const Case cases[] = {
      {ExternalUrl{U("https://app.example:8443/a?b#c")}, "https://app.example:8443/a?b#c"},
      {AppPath{"/index.html"}, "shell://localhost/index.html"},
      {AppPath{"settings"}, "shell://localhost/settings"},
  };
  for (const Case& c : cases) {
    HeadlessBackend backend;
    FakeEvents events;
    WindowSpec spec = Spec("main", c.url);
    spec.title = "Quillmere";
    spec.init_scripts = {"window.x = 1"};
    // The window registers itself under its label, and the lookup gives back the same object the
    // owner holds.
    auto made = backend.create_window(spec, events);
    ASSERT_TRUE(made);
    HeadlessWindow* w = backend.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, made->get());
    EXPECT_EQ(w->url()->href(), c.expected);
    // The start address counts as one navigation, but it raises no events and records no calls.
    ASSERT_EQ(w->navigations().size(), 1u);
    EXPECT_EQ(w->navigations()[0].href(), c.expected);
    EXPECT_EQ(w->spec().title, "Quillmere");
    EXPECT_EQ(w->spec().init_scripts, spec.init_scripts);
    EXPECT_TRUE(w->calls().empty());
    EXPECT_TRUE(events.log.empty());
    EXPECT_TRUE(w->visible());
    // Dropping the owner removes the window from both the lookup and the list.
    made->reset();
    EXPECT_EQ(backend.window("main"), nullptr);
    EXPECT_TRUE(backend.windows().empty());
  }
}

// As a real window's page area: the inner size at first, never smaller than
// the minimum, whoever resizes it.
TEST(HeadlessWindows, SizeStartsAtTheInnerSizeAndNeverGoesBelowTheMinimum) {
  HeadlessBackend backend;
  FakeEvents events;
  WindowSpec spec = Spec("main", AppPath{"/"});
  spec.inner_size = LogicalSize{1280, 820};
  spec.min_inner_size = LogicalSize{720, 520};
  auto made = backend.create_window(spec, events);
  ASSERT_TRUE(made);
  HeadlessWindow* w = backend.window("main");
  // Reports -1x-1 when there is no geometry, so a missing geometry shows up as a mismatch in the
  // comparison.
  auto size = [&] {
    auto g = w->geometry();
    return g ? std::make_pair(g->width, g->height) : std::make_pair(-1, -1);
  };
  EXPECT_EQ(size(), std::make_pair(1280, 820));
  // Each axis is clamped on its own. 400x300 becomes 720x520, 1000x400 becomes 1000x520, and
  // 700x900 becomes 720x900.
  struct Case {
    int width, height;
    std::pair<int, int> expected;
  } cases[] = {{400, 300, {720, 520}},
               {1000, 400, {1000, 520}},
               {700, 900, {720, 900}},
               {1000, 700, {1000, 700}}};
  for (const Case& c : cases) {
    WindowGeometry g;
    g.width = c.width;
    g.height = c.height;
    // applied_geometries records the request exactly as made, while geometry() reports the clamped
    // size.
    ASSERT_TRUE(w->apply_geometry(g));
    EXPECT_EQ(size(), c.expected) << c.width << "x" << c.height;
    EXPECT_EQ(w->applied_geometries().back(), g);
    // A resize reported as done by the user is clamped by the same minimum.
    w->user_moved(g);
    EXPECT_EQ(size(), c.expected) << "by the user: " << c.width << "x" << c.height;
  }
}

TEST(HeadlessWindows, CreationFailureAndOneShotFailure) {
  HeadlessBackend backend;
  FakeEvents events;
  // fail_next affects only the next creation. The failed attempt registers nothing, and the two
  // that follow succeed.
  backend.fail_next(Service::window_create);
  auto first = backend.create_window(Spec("a", AppPath{"/"}), events);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "window creation failed");
  EXPECT_EQ(backend.window("a"), nullptr);
  auto second = backend.create_window(Spec("a", AppPath{"/"}), events);
  auto third = backend.create_window(Spec("b", AppPath{"/"}), events);
  ASSERT_TRUE(second && third);
  // windows() lists windows in the order they were created.
  ASSERT_EQ(backend.windows().size(), 2u);
  EXPECT_EQ(backend.windows()[0]->label(), "a");
  EXPECT_EQ(backend.windows()[1]->label(), "b");
}

TEST(HeadlessWindows, OperationsAreRecordedAndFailOnInjection) {
  struct Case {
    Service service;
    std::string name;
    // Puts the window into a state in which the operation has a visible effect, such as hiding it
    // before show or minimizing it before unminimize.
    std::function<void(HeadlessWindow&)> prepare;
    std::function<Result<>(HeadlessWindow&)> op;
    std::function<bool(HeadlessWindow&)> done;  // the effect; null when there is none
  };
  const url::Url target = U("https://app.example/next");
  // The recorded call name can differ from the service: Service::badge is recorded as
  // "set_badge_count". The failure message is built from that name.
  const Case cases[] = {
      {Service::show, "show", [](auto& w) { (void)w.hide(); }, [](auto& w) { return w.show(); },
       [](auto& w) { return w.visible() && *w.is_visible(); }},
      {Service::hide, "hide", nullptr, [](auto& w) { return w.hide(); },
       [](auto& w) { return !w.visible() && !*w.is_visible(); }},
      {Service::unminimize, "unminimize", [](auto& w) { w.minimize(); },
       [](auto& w) { return w.unminimize(); }, [](auto& w) { return !w.minimized(); }},
      {Service::set_focus, "set_focus", nullptr, [](auto& w) { return w.set_focus(); },
       [](auto& w) { return w.focused(); }},
      {Service::badge, "set_badge_count", nullptr, [](auto& w) { return w.set_badge_count(4); },
       [](auto& w) { return w.badge() == 4; }},
      {Service::navigate, "navigate", nullptr, [&](auto& w) { return w.navigate(target); },
       [&](auto& w) { return w.url() == target && w.navigations().back() == target; }},
      {Service::eval, "eval", nullptr, [](auto& w) { return w.eval("go()"); }, nullptr},
      {Service::close, "close", nullptr, [](auto& w) { return w.close(); },
       [](auto& w) { return w.closed() && !w.visible(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so no state or injected failure carries over between cases.
    Fixture f;
    HeadlessWindow& w = *f.window;
    if (c.prepare) c.prepare(w);
    const std::size_t before = w.calls().size();

    // fail(service) stays in force until fail(service, false). A call that fails is still recorded
    // by name but has no effect.
    f.backend.fail(c.service);
    auto failed = c.op(w);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.name + " failed");
    ASSERT_EQ(w.calls().size(), before + 1);
    EXPECT_EQ(w.calls().back(), c.name);
    if (c.done) {
      EXPECT_FALSE(c.done(w));
    }

    // Once the failure is cleared, the same call succeeds and takes effect, and calls() grows by
    // exactly one entry per attempt.
    f.backend.fail(c.service, false);
    EXPECT_TRUE(c.op(w));
    ASSERT_EQ(w.calls().size(), before + 2);
    EXPECT_EQ(w.calls().back(), c.name);
    if (c.done) {
      EXPECT_TRUE(c.done(w));
    }
  }
}

TEST(HeadlessWindows, SequenceIsRecordedAndCloseIsFinal) {
  Fixture f;
  HeadlessWindow& w = *f.window;
  EXPECT_TRUE(w.show());
  EXPECT_TRUE(w.set_badge_count(std::nullopt));
  EXPECT_TRUE(w.navigate(U("https://app.example/b")));
  EXPECT_TRUE(w.eval("a()"));
  EXPECT_TRUE(w.eval("b()"));
  // A second close also succeeds, and destroyed is still raised only once.
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(w.close());
  // Any operation after close fails with "window is closed", yet it is still recorded in calls().
  auto after = w.show();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "window is closed");
  EXPECT_EQ(w.calls(), (std::vector<std::string>{"show", "set_badge_count", "navigate", "eval",
                                                 "eval", "close", "close", "show"}));
  EXPECT_EQ(w.scripts(), (std::vector<std::string>{"a()", "b()"}));
  ASSERT_EQ(w.navigations().size(), 2u);
  EXPECT_EQ(w.navigations()[1].href(), "https://app.example/b");
  EXPECT_EQ(f.events.log, (std::vector<std::string>{"destroyed"}));
  EXPECT_EQ(f.backend.window("main"), nullptr);
  // Closing removes the window from the label lookup, but the backend keeps it until its owner
  // lets it go.
  EXPECT_EQ(f.backend.windows().size(), 1u) << "closed but still owned";
}

TEST(HeadlessWindows, NavigateAsksTheEventsOnlyWhenConfigured) {
  for (bool asks : {false, true}) {
    Fixture f;
    f.events.allow_navigation = false;
    // When asking is off, the events are never consulted. When it is on, a refusal keeps the page
    // where it was, although the target is still recorded in navigations and navigate still
    // reports success.
    f.window->set_navigate_asks_events(asks);
    EXPECT_TRUE(f.window->navigate(U("https://elsewhere.example/")));
    EXPECT_EQ(f.window->navigations().back().href(), "https://elsewhere.example/");
    EXPECT_EQ(f.window->url()->href(),
              asks ? "https://app.example/" : "https://elsewhere.example/");
    EXPECT_EQ(f.events.log.size(), asks ? 1u : 0u);
  }
}

// --- driving ---------------------------------------------------------------

TEST(HeadlessDriving, NavigationRequests) {
  struct Case {
    bool allow;
    bool main_frame;
    bool moves;
  };
  // The page moves and loads only when the request is allowed and comes from the main frame. An
  // allowed request from a subframe, {true, false}, leaves the page where it is.
  const Case cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    Fixture f;
    f.events.allow_navigation = c.allow;
    const url::Url to = U("https://app.example/docs");
    // The events are asked in every case, and request_navigation returns their answer.
    EXPECT_EQ(f.window->request_navigation(to, c.main_frame), c.allow);
    EXPECT_EQ(f.events.log, (std::vector<std::string>{"navigation https://app.example/docs"}));
    EXPECT_EQ(f.window->url() == to, c.moves);
    EXPECT_EQ(f.window->loaded().size(), c.moves ? 1u : 0u);
  }
}

TEST(HeadlessDriving, PageLoadsNewWindowsDownloadsAndFocus) {
  Fixture f;
  HeadlessWindow& w = *f.window;
  // A started load leaves url() unchanged; only the finished event for the same address moves it.
  w.page_load(PageLoadEvent::started, U("https://app.example/p"));
  EXPECT_EQ(w.url()->href(), "https://app.example/");
  w.page_load(PageLoadEvent::finished, U("https://app.example/p"));
  EXPECT_EQ(w.url()->href(), "https://app.example/p");

  // request_new_window passes on the events' answer, but neither answer opens a popup or creates a
  // window.
  EXPECT_EQ(w.request_new_window(U("https://x.example/")), NewWindowResponse::deny);
  f.events.new_window_answer = NewWindowResponse::allow;
  EXPECT_EQ(w.request_new_window(U("https://y.example/")), NewWindowResponse::allow);
  // Neither answer gives the page a window.
  EXPECT_EQ(w.popups_opened(), 0);
  EXPECT_EQ(f.backend.windows().size(), 1u);

  // The destination returned is the one left after the events have answered. With the refusal and
  // replacement set below, the replaced path still comes back.
  EXPECT_EQ(w.request_download(U("https://app.example/f.pdf"), "/tmp/f.pdf"), "/tmp/f.pdf");
  f.events.replace_destination = "/home/u/Downloads/f (1).pdf";
  f.events.allow_download = false;
  EXPECT_EQ(w.request_download(U("https://app.example/f.pdf"), "/tmp/f.pdf"),
            "/home/u/Downloads/f (1).pdf");
  // A finished download with no path is logged with "-". Its answer, too, is appended to
  // download_answers, which therefore holds three entries.
  w.finish_download(U("https://app.example/f.pdf"), std::nullopt, false);
  EXPECT_EQ(w.download_answers(), (std::vector<bool>{true, false, false}));

  EXPECT_EQ(f.events.log, (std::vector<std::string>{
                              "started https://app.example/p",
                              "finished https://app.example/p",
                              "new_window https://x.example/",
                              "new_window https://y.example/",
                              "download https://app.example/f.pdf /tmp/f.pdf",
                              "download https://app.example/f.pdf /tmp/f.pdf",
                              "finished https://app.example/f.pdf - failed",
                          }));

  EXPECT_TRUE(w.set_focus());
  // Focus lost through the user clears the focus that set_focus gave. minimize is a driving call,
  // so it cannot fail.
  w.user_focus_lost();
  EXPECT_FALSE(w.focused());
  w.minimize();
  EXPECT_TRUE(w.minimized());
}

TEST(HeadlessDriving, CloseRequests) {
  for (bool refuse : {true, false}) {
    Fixture f;
    f.events.refuse_close = refuse;
    // request_close returns true when the close was refused. Otherwise the window closes and
    // hides, leaves the lookup, and raises destroyed after close_requested.
    EXPECT_EQ(f.window->request_close(), refuse);
    EXPECT_EQ(f.window->closed(), !refuse);
    EXPECT_EQ(f.window->visible(), refuse);
    EXPECT_EQ(f.backend.window("main") != nullptr, refuse);
    std::vector<std::string> expected{"close_requested"};
    if (!refuse) expected.push_back("destroyed");
    EXPECT_EQ(f.events.log, expected);
  }
}

TEST(HeadlessDriving, InvokeStampsTheOriginOfTheCurrentPage) {
  struct Case {
    const char* page;
    std::optional<std::string> stamped;
    const char* expected;
  };
  // The stamped origin is scheme, host and port, with path and query dropped and no port when none
  // was given. An explicit stamp passed to invoke overrides the page's origin.
  const Case cases[] = {
      {"https://app.example:8443/p?q", std::nullopt, "https://app.example:8443"},
      {"https://app.example/", std::nullopt, "https://app.example"},
      {"shell://localhost/index.html", std::nullopt, "shell://localhost"},
      {"https://app.example/", "https://evil.example", "https://evil.example"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.window->page_load(PageLoadEvent::finished, U(c.page));
    // Cleared so that only the ipc line remains, and not the page_load line before it.
    f.events.log.clear();
    // No on_ipc handler is set, so the answer comes back unanswered.
    IpcAnswer answer = f.window->invoke("version", Json::object(), c.stamped);
    EXPECT_FALSE(answer.answered);
    EXPECT_EQ(f.events.log,
              (std::vector<std::string>{std::string("ipc version from ") + c.expected}));
  }
}

TEST(HeadlessDriving, PostedMessagesAreReadByTheBridgeParser) {
  Fixture f;
  // Echoes a JSON payload back as it came. A payload that arrived as bytes is answered with the
  // string "bytes", which proves the parser turned it into bytes.
  f.events.on_ipc = [](IpcRequest request) {
    request.reply(true, std::holds_alternative<Json>(request.payload)
                            ? std::get<Json>(request.payload)
                            : Json("bytes"));
  };
  // Everything before the first newline is taken as the origin and stamped on the request,
  // whatever the page's own address is. The rest is the JSON request.
  IpcAnswer read = f.window->post_message(
      "https://evil.example\n{\"id\":4,\"cmd\":\"echo\",\"payload\":{\"a\":[1]}}");
  EXPECT_TRUE(read.answered && read.ok);
  EXPECT_EQ(read.value, (Json{{"a", {1}}}));
  IpcAnswer bytes =
      f.window->post_message("o\n{\"id\":5,\"cmd\":\"echo\",\"payload\":{\"__bytes\":[1,2]}}");
  EXPECT_EQ(bytes.value, Json("bytes"));
  // Refused before any event is raised.
  IpcAnswer refused = f.window->post_message("no origin line");
  EXPECT_TRUE(refused.answered);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("the message has no origin"));
  EXPECT_EQ(f.events.log,
            (std::vector<std::string>{"ipc echo from https://evil.example", "ipc echo from o"}));
  // All three messages leave an answer, the refused one included.
  EXPECT_EQ(f.window->answers().size(), 3u);
}

TEST(HeadlessDriving, InvokeAnswersNowLaterOrFromAnotherThread) {
  Fixture f;
  HeadlessWindow& w = *f.window;
  // Replies twice. Only the first reply counts; the second is counted in duplicate_replies and
  // leaves the answer unchanged.
  f.events.on_ipc = [](IpcRequest request) {
    request.reply(true, request.command);
    request.reply(false, "again");
  };
  IpcAnswer now = w.invoke("now", Json::object());
  EXPECT_TRUE(now.answered && now.ok);
  EXPECT_EQ(now.value, "now");
  EXPECT_EQ(w.duplicate_replies(), 1);

  f.events.on_ipc = [&](IpcRequest request) {
    // Copies the reply callable into a posted task, so invoke returns before any answer exists and
    // run_pending later delivers it.
    f.backend.post([reply = request.reply] { reply(false, "denied"); });
  };
  EXPECT_FALSE(w.invoke("later", std::vector<std::uint8_t>{1, 2}).answered);
  EXPECT_FALSE(w.last_answer().answered);
  f.backend.run_pending();
  EXPECT_TRUE(w.last_answer().answered);
  EXPECT_FALSE(w.last_answer().ok);
  EXPECT_EQ(w.last_answer().value, "denied");

  std::thread worker;
  f.events.on_ipc = [&](IpcRequest request) {
    // Replies from a worker thread. After the join, the answer is visible in last_answer.
    worker = std::thread([reply = request.reply] { reply(true, 42); });
  };
  w.invoke("threaded", Json::object());
  worker.join();
  EXPECT_EQ(w.last_answer().value, 42);
  // Each invoke keeps its own slot in answers(), so a later reply does not overwrite an earlier
  // one.
  EXPECT_EQ(w.answers().size(), 3u);
  EXPECT_EQ(w.answers()[0].value, "now") << "each answer keeps its own slot";
}

// --- desktop services ------------------------------------------------------

TEST(HeadlessServices, RecordedOrFailing) {
  struct Case {
    Service service;
    std::function<Result<>(HeadlessBackend&)> call;
    std::function<std::size_t(const HeadlessBackend&)> recorded;
    const char* error;
  };
  // With a failure injected, a call fails with the message of its service and records nothing.
  // Once the failure is cleared, the same call is recorded exactly once.
  const Case cases[] = {
      {Service::notification,
       [](auto& b) {
         // outcome_of turns the completion callback into a Result that the test can check.
         return outcome_of([&](auto done) { b.show_notification("Title", "Body", done); });
       },
       [](const auto& b) { return b.notifications().size(); }, "notification service unavailable"},
      {Service::open_url,
       [](auto& b) {
         return outcome_of([&](auto done) { b.open_url("https://docs.example/", done); });
       },
       [](const auto& b) { return b.opened_urls().size(); }, "no handler for the address"},
  };
  for (const Case& c : cases) {
    HeadlessBackend backend;
    backend.fail(c.service);
    auto failed = c.call(backend);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(c.recorded(backend), 0u);
    backend.fail(c.service, false);
    EXPECT_TRUE(c.call(backend));
    EXPECT_EQ(c.recorded(backend), 1u);
  }
  HeadlessBackend backend;
  // A fresh backend with no failures, so the recorded title, body and address can be checked.
  ASSERT_TRUE(
      outcome_of([&](auto done) { backend.show_notification("Done", "Saved f.pdf", done); }));
  ASSERT_TRUE(outcome_of([&](auto done) { backend.open_url("mailto:a@b.example", done); }));
  EXPECT_EQ(backend.notifications()[0].title, "Done");
  EXPECT_EQ(backend.notifications()[0].body, "Saved f.pdf");
  EXPECT_EQ(backend.opened_urls(), (std::vector<std::string>{"mailto:a@b.example"}));
}

TEST(HeadlessServices, DialogIsAnsweredOnAnotherThread) {
  HeadlessBackend backend;
  std::vector<DialogAnswer> got;
  std::thread::id answered_on;
  MessageDialogSpec spec;
  spec.title = "Update";
  spec.message = "Restart now?";
  spec.ok_label = "Yes";
  // The callback is held until answer_dialog is called; showing the dialog only records its spec.
  backend.show_message_dialog(spec, [&](DialogAnswer a) {
    got.push_back(a);
    answered_on = std::this_thread::get_id();
  });
  ASSERT_EQ(backend.dialogs().size(), 1u);
  EXPECT_EQ(backend.dialogs()[0].message, "Restart now?");
  EXPECT_EQ(backend.dialogs()[0].ok_label, "Yes");
  EXPECT_TRUE(got.empty());

  // The answer is delivered on a thread other than the caller's, and the id of that thread is
  // recorded.
  EXPECT_TRUE(backend.answer_dialog(0, DialogAnswer::cancel));
  EXPECT_EQ(got, (std::vector<DialogAnswer>{DialogAnswer::cancel}));
  EXPECT_NE(answered_on, std::this_thread::get_id());
  EXPECT_EQ(backend.dialog_answer_thread_ids(), (std::vector<std::thread::id>{answered_on}));
  // A dialog can be answered only once, and an index beyond the recorded dialogs is refused.
  // Neither case calls the callback again.
  EXPECT_FALSE(backend.answer_dialog(0, DialogAnswer::ok)) << "answered once only";
  EXPECT_FALSE(backend.answer_dialog(1, DialogAnswer::ok));
  EXPECT_EQ(got.size(), 1u);
}

TEST(HeadlessServices, EnvironmentComesOnlyFromTheTestMap) {
  HeadlessBackend backend;
  // The process environment is not visible: PATH is absent until the test sets it.
  EXPECT_EQ(backend.env("PATH"), std::nullopt);
  backend.set_env("XDG_DATA_HOME", "/home/u/.local/share");
  EXPECT_EQ(backend.env("XDG_DATA_HOME"), "/home/u/.local/share");
  backend.set_env("XDG_DATA_HOME", "/data");
  EXPECT_EQ(backend.env("XDG_DATA_HOME"), "/data");
  backend.unset_env("XDG_DATA_HOME");
  EXPECT_EQ(backend.env("XDG_DATA_HOME"), std::nullopt);
}

TEST(HeadlessServices, InitRecordsTheSetup) {
  HeadlessBackend backend;
  // The injected failure hits only the first init, which leaves no setup behind. The second init
  // records the identifier, and assets stay null by default.
  backend.fail_next(Service::init);
  EXPECT_FALSE(backend.init({.identifier = "app.quillmere.desktop"}));
  EXPECT_FALSE(backend.setup());
  ASSERT_TRUE(backend.init({.identifier = "app.quillmere.desktop"}));
  ASSERT_TRUE(backend.setup());
  EXPECT_EQ(backend.setup()->identifier, "app.quillmere.desktop");
  EXPECT_EQ(backend.setup()->assets, nullptr);
}

}  // namespace
}  // namespace platform::headless
