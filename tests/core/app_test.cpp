// The shell core on the headless backend: building, set-up, windows and
// their hooks, page commands through the authority, events and run events.
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/app.hpp"
#include "platform/headless/headless_backend.hpp"
#include "shell_fixture.hpp"

namespace platform {
namespace {

using headless::HeadlessBackend;
using headless::HeadlessWindow;
using testing::kRemoteCapability;
using testing::make_builder;
using testing::test_context;

// Dereferences the parse result without checking it, so it is only for literal addresses known to
// parse.
url::Url U(const char* text) {
  return *url::parse(text);
}

// The set-up most tests need: one capability and the main window on a page.
Result<> open_main(App& shell, const std::string& capability, const char* page) {
  // The capability is added first, then the window labelled "main" is built on an external page. A
  // build error is handed back so a setup hook can return it.
  shell.add_capability(capability);
  auto w = WindowBuilder(shell, "main", ExternalUrl{U(page)}).build();
  // Converts the window error into the Result<> a setup hook returns.
  if (!w) return std::unexpected(w.error());
  return {};
}

// The smallest whole shell: set-up adds a capability and opens a window;
// a page command goes through the bridge, the authority and the handler.
TEST(Shell, PageCommandRoundTrip) {
  // make_builder fills this with the headless backend the app runs on, so the test can drive
  // native windows directly.
  HeadlessBackend* backend;
  auto app = make_builder(&backend)
                 .invoke_handler([](Invoke& call) {
                   if (call.command() != "greet") return false;
                   // On a missing key, string_arg's error goes to reject unchanged, which produces
                   // the "invalid args" text checked below.
                   auto name = call.string_arg("name");
                   if (!name) {
                     call.reject(name.error());
                   } else {
                     call.resolve("hello " + *name);
                   }
                   return true;
                 })
                 .setup([](App& shell) -> Result<> {
                   shell.add_capability(kRemoteCapability);
                   auto w = WindowBuilder(shell, "main", ExternalUrl{U("https://app.example.com/")})
                                .title("Test")
                                .build();
                   if (!w) return std::unexpected(w.error());
                   return {};
                 })
                 .build(test_context());
  ASSERT_TRUE(app);
  // start runs the setup hook, so window "main" exists only after this call; the empty lambda
  // ignores run events.
  app->start([](App&, RunEvent&) {});
  HeadlessWindow* main = backend->window("main");
  ASSERT_NE(main, nullptr);

  // invoke plays the page posting a command. The answer records whether it was answered, whether
  // it succeeded, and the value.
  auto ok = main->invoke("greet", Json{{"name", "Ada"}});
  EXPECT_TRUE(ok.answered && ok.ok);
  EXPECT_EQ(ok.value, "hello Ada");

  auto missing = main->invoke("greet", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `name` for command `greet`: command greet missing required key name");

  // Granted but not taken by the handler.
  EXPECT_EQ(main->invoke("other", Json::object()).value, "Command other not found");
  // Not granted at all, or granted under another case.
  EXPECT_EQ(main->invoke("Greet", Json::object()).value, "Command Greet not allowed by ACL");
  EXPECT_EQ(main->invoke("plugin:window|close", Json::object()).value,
            "Command plugin:window|close not allowed by ACL");

  // A document of another origin inside the page cannot borrow its rights.
  auto forged = main->invoke("greet", Json{{"name", "x"}}, std::string("https://evil.test"));
  EXPECT_FALSE(forged.ok);
  EXPECT_NE(forged.value, "hello x");

  // The same command from a page the capability does not cover.
  main->request_navigation(U("https://elsewhere.test/"));
  EXPECT_EQ(main->invoke("greet", Json{{"name", "x"}}).value, "Command greet not allowed by ACL");
}

// The access decision is remembered per page and command: another page,
// even of the same origin, or another capability decides anew.
TEST(Shell, TheAccessDecisionFollowsThePageAndTheCapabilities) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend)
                 .invoke_handler([](Invoke& call) {
                   call.resolve("hello");
                   return true;
                 })
                 .setup([](App& shell) {
                   return open_main(
                       shell,
                       R"({"identifier":"a","permissions":["allow-greet"],"windows":["main"],)"
                       R"("remote":{"urls":["https://app.example.com/a"]}})",
                       "https://app.example.com/a");
                 })
                 .build(test_context());
  ASSERT_TRUE(app);
  app->start([](App&, RunEvent&) {});
  HeadlessWindow* main = backend->window("main");
  ASSERT_NE(main, nullptr);
  const Json refused = "Command greet not allowed by ACL";

  // The repeated call must get the same answer as the first, whether or not a remembered decision
  // is used.
  EXPECT_EQ(main->invoke("greet", Json::object()).value, "hello");
  EXPECT_EQ(main->invoke("greet", Json::object()).value, "hello");
  // "/b" has the same origin but another path, so the grant for "/a" must not carry over.
  main->request_navigation(U("https://app.example.com/b"));
  EXPECT_EQ(main->invoke("greet", Json::object()).value, refused);
  main->request_navigation(U("https://app.example.com/a"));
  EXPECT_EQ(main->invoke("greet", Json::object()).value, "hello");
  main->request_navigation(U("https://app.example.com/b"));
  EXPECT_EQ(main->invoke("greet", Json::object()).value, refused);
  // A capability added after start takes effect at once, so the refusal remembered for "/b" must
  // not stand.
  app->add_capability(R"({"identifier":"b","permissions":["allow-greet"],"windows":["main"],)"
                      R"("remote":{"urls":["https://app.example.com/b"]}})");
  EXPECT_EQ(main->invoke("greet", Json::object()).value, "hello");
  // Many invented names (the remembered decisions are bounded) change no
  // decision.
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(main->invoke("made-up-" + std::to_string(i), Json::object()).value,
              "Command made-up-" + std::to_string(i) + " not allowed by ACL");
  // A 1000-character name is refused, and the full name appears in the text.
  EXPECT_EQ(main->invoke(std::string(1000, 'g'), Json::object()).value,
            "Command " + std::string(1000, 'g') + " not allowed by ACL");
  // After the flood of refusals, the earlier grant for this page still holds.
  EXPECT_EQ(main->invoke("greet", Json::object()).value, "hello");
  // The stamped origin is still checked on every call.
  EXPECT_NE(main->invoke("greet", Json::object(), std::string("https://evil.test")).value, "hello");
}

// Checks the exact texts string_arg and u32_arg give for each wrong type or out-of-range value.
TEST(Shell, ArgumentReadingTexts) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend)
                 .invoke_handler([](Invoke& call) {
                   if (call.command() == "say") {
                     auto title = call.string_arg("title");
                     // The comma operator runs reject and then returns true, so the call counts as
                     // taken even though it failed.
                     if (!title) return call.reject(title.error()), true;
                     call.resolve(*title);
                     return true;
                   }
                   if (call.command() == "count") {
                     auto n = call.u32_arg("count");
                     if (!n) return call.reject(n.error()), true;
                     call.resolve(*n);
                     return true;
                   }
                   return false;
                 })
                 .setup([](App& shell) {
                   return open_main(shell, kRemoteCapability, "https://app.example.com/");
                 })
                 .build(test_context());
  ASSERT_TRUE(app);
  app->start([](App&, RunEvent&) {});
  HeadlessWindow* main = backend->window("main");
  ASSERT_NE(main, nullptr);

  // u32 bounds from the rows: 0 and 4294967295 pass, -1 and 4294967296 fail as invalid values, and
  // 2.5 and the string "7" fail as invalid types with no conversion.
  struct Case {
    const char* command;
    // Holds either JSON or raw bytes; the bytes row shows a keyed read against a bytes payload
    // fails with its own text.
    InvokePayload payload;
    bool ok;
    Json answer;
  } cases[] = {
      {"say", Json{{"title", "hi"}, {"extra", 1}}, true, "hi"},
      {"say", Json{{"title", 5}}, false,
       "invalid args `title` for command `say`: invalid type: integer `5`, expected a string"},
      {"say", Json{{"title", nullptr}}, false,
       "invalid args `title` for command `say`: invalid type: null, expected a string"},
      {"say", Json::array(), false,
       "invalid args `title` for command `say`: command say missing required key title"},
      {"say", std::vector<std::uint8_t>{1, 2}, false,
       "invalid args `title` for command `say`: command say expected a value for key title but "
       "the IPC call used a bytes payload"},
      {"count", Json{{"count", 0}}, true, 0},
      {"count", Json{{"count", 4294967295u}}, true, 4294967295u},
      {"count", Json{{"count", -1}}, false,
       "invalid args `count` for command `count`: invalid value: integer `-1`, expected u32"},
      {"count", Json{{"count", 4294967296ull}}, false,
       "invalid args `count` for command `count`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"count", Json{{"count", 2.5}}, false,
       "invalid args `count` for command `count`: invalid type: floating point `2.5`, expected "
       "u32"},
      {"count", Json{{"count", "7"}}, false,
       "invalid args `count` for command `count`: invalid type: string \"7\", expected u32"},
  };
  for (const auto& c : cases) {
    auto answer = main->invoke(c.command, c.payload);
    // Every row must be answered, accepted or not, since the handler returns true for both
    // commands.
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, c.answer);
  }
}

// Appends "name settings-json" to a shared log when started. If built with fails, it returns an
// error after logging.
class RecordingPlugin final : public Plugin {
 public:
  // The log is borrowed, not owned, so it must outlive the plugin.
  RecordingPlugin(std::string name, std::vector<std::string>* log, bool fails = false)
      : name_(std::move(name)), log_(log), fails_(fails) {}
  std::string_view name() const override { return name_; }
  Result<> start(App&, const Json& settings) override {
    // A plugin with no config entry gets null settings, which dump writes as "null".
    log_->push_back(name_ + " " + settings.dump());
    if (fails_) return fail("no");
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fails_;
};

TEST(Shell, PluginsStartInRegistrationOrderWithTheirSettings) {
  std::vector<std::string> log;
  HeadlessBackend* backend;
  auto ctx = test_context();
  // Only "b" gets settings, so "a" is logged with "null".
  ctx.config.plugins["b"] = Json{{"x", 1}};
  auto builder = make_builder(&backend);
  builder.plugin(std::make_unique<RecordingPlugin>("b", &log))
      .plugin(std::make_unique<RecordingPlugin>("a", &log));
  // plugin_names is available before build and keeps registration order.
  EXPECT_EQ(builder.plugin_names(), (std::vector<std::string>{"b", "a"}));
  auto app = builder.build(std::move(ctx));
  ASSERT_TRUE(app);
  // build starts the plugins in registration order, not sorted by name.
  EXPECT_EQ(log, (std::vector<std::string>{"b {\"x\":1}", "a null"}));
  // build hands the backend a set-up record carrying the identifier from test_context.
  ASSERT_TRUE(backend->setup());
  EXPECT_EQ(backend->setup()->identifier, "org.example.test");
  // plugin<T>() looks up a registered plugin by its type.
  EXPECT_NE(app->plugin<RecordingPlugin>(), nullptr);

  std::vector<std::string> log2;
  HeadlessBackend* backend2;
  auto failing = make_builder(&backend2)
                     .plugin(std::make_unique<RecordingPlugin>("bad", &log2, true))
                     .build(test_context());
  // A plugin's start error makes build fail, and the error text names that plugin.
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().message.find("bad"), std::string::npos);
}

struct Counter {
  explicit Counter(int start) : value(start) {}
  int value;
};

TEST(Shell, ManagedStateIsOneValuePerType) {
  HeadlessBackend* backend;
  // The second manage<Counter> does not replace the first, so the value stays 5 and reads 6 after
  // the increment.
  auto app = make_builder(&backend).manage<Counter>(5).manage<Counter>(9).build(test_context());
  ASSERT_TRUE(app);
  app->state<Counter>().value += 1;
  EXPECT_EQ(app->state<Counter>().value, 6);
  // try_state gives null for a type that was never managed instead of failing.
  EXPECT_EQ(app->try_state<std::string>(), nullptr);
}

TEST(Shell, WindowsAndTheirHooks) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend).build(test_context());
  ASSERT_TRUE(app);
  std::vector<std::string> log;
  // Each builder option lands in the native window's spec. Each hook is wired so the backend's
  // request_* and page_load calls reach it.
  auto window =
      WindowBuilder(*app, "main", ExternalUrl{U("https://app.example.com/")})
          .title("Title")
          .inner_size(1280, 820)
          .min_inner_size(720, 520)
          .center()
          .disable_drag_drop_handler()
          .on_page_load([&](WebView& wv, const url::Url& u, PageLoadEvent e) {
            log.push_back(wv.label() + (e == PageLoadEvent::started ? " started " : " finished ") +
                          u.href());
          })
          .on_navigation([&](const url::Url& u) { return u.scheme() == "https"; })
          .on_new_window(
              [&](const url::Url&, NewWindowFeatures) { return NewWindowResponse::deny; })
          .on_download([&](WebView&, DownloadEvent& e) {
            // Only the DownloadRequested alternative is changed. The backend then reports the
            // destination the hook wrote instead of the proposed path.
            if (auto* r = std::get_if<DownloadRequested>(&e)) r->destination = "/tmp/chosen";
            return true;
          })
          .build();
  ASSERT_TRUE(window);
  HeadlessWindow* native = backend->window("main");
  const WindowSpec& spec = native->spec();
  EXPECT_EQ(spec.title, "Title");
  EXPECT_EQ(spec.inner_size->width, 1280);
  EXPECT_EQ(spec.min_inner_size->height, 520);
  EXPECT_TRUE(spec.center);
  EXPECT_FALSE(spec.drag_drop_handler);
  // This builder adds no init script, yet the spec holds these two, so both are added outside it.
  EXPECT_EQ(spec.init_scripts,
            (std::vector<std::string>{"window.core = {};\n", "window.extra = 1;\n"}));

  native->page_load(PageLoadEvent::started, U("https://app.example.com/a"));
  native->page_load(PageLoadEvent::finished, U("https://app.example.com/a"));
  EXPECT_EQ(log, (std::vector<std::string>{"main started https://app.example.com/a",
                                           "main finished https://app.example.com/a"}));
  EXPECT_TRUE(native->request_navigation(U("https://x.test/")));
  EXPECT_FALSE(native->request_navigation(U("http://x.test/")));
  EXPECT_EQ(native->request_new_window(U("https://x.test/")), NewWindowResponse::deny);
  EXPECT_EQ(native->request_download(U("https://x.test/f.pdf"), "/tmp/proposed"), "/tmp/chosen");

  // A second window with a label already in use fails, and the error names that label.
  auto again = WindowBuilder(*app, "main", ExternalUrl{U("https://app.example.com/")}).build();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("main"), std::string::npos);

  auto w = app->get_window("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->hide());
  EXPECT_FALSE(native->visible());
  EXPECT_TRUE(w->set_badge_count(7));
  EXPECT_EQ(native->badge(), 7);
  // fail() makes the headless backend refuse the show service, so show() reports failure.
  backend->fail(headless::Service::show);
  EXPECT_FALSE(w->show());
  EXPECT_FALSE(app->get_window("other"));
}

TEST(Shell, CloseRequestsGoToTheRunEventHandler) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend).build(test_context());
  ASSERT_TRUE(app);
  ASSERT_TRUE(WindowBuilder(*app, "main", ExternalUrl{U("https://a.test/")}).build());
  ASSERT_TRUE(WindowBuilder(*app, "other", ExternalUrl{U("https://a.test/")}).build());
  std::vector<std::string> seen;
  // Records every close request and ReopenEvent, and prevents closing only "main".
  app->start([&](App&, RunEvent& event) {
    if (auto* close = std::get_if<WindowCloseRequested>(&event)) {
      seen.push_back(close->label);
      if (close->label == "main") close->request->prevent();
    }
    if (std::holds_alternative<ReopenEvent>(event)) seen.push_back("reopen");
  });
  // request_close returns true when the close was prevented and false when the window went away,
  // as "other" shows.
  EXPECT_TRUE(backend->window("main")->request_close());
  EXPECT_TRUE(app->get_window("main"));
  EXPECT_FALSE(backend->window("other")->request_close());
  EXPECT_FALSE(app->get_window("other"));
  // The loop keeps running while "main" is open, so no quit code is set yet.
  EXPECT_FALSE(backend->quit_code()) << "a window is still open";
  // The run event reaches the handler only once run_pending runs, which is why "reopen" comes last
  // in seen.
  app->dispatch_run_event(ReopenEvent{});
  backend->run_pending();
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "other", "reopen"}));
  // Closing the last window ends the loop.
  ASSERT_TRUE(app->get_window("main")->close());
  EXPECT_EQ(backend->quit_code(), 0);
}

TEST(Shell, EventListenersRunOnTheMainThread) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend).build(test_context());
  ASSERT_TRUE(app);
  std::vector<std::string> payloads;
  std::thread::id listener_thread;
  // listen returns a handle that unlisten takes to remove that one listener.
  app->listen("demo://ping", [&](const std::string& payload) {
    payloads.push_back(payload);
    listener_thread = std::this_thread::get_id();
  });
  auto other =
      app->listen("demo://other", [&](const std::string&) { payloads.push_back("wrong"); });
  app->unlisten(other);
  // emit is called from another thread, yet the listener must run on the thread that pumps the
  // backend.
  std::thread([&] { app->emit("demo://ping", "[1]"); }).join();
  app->emit("demo://other", "x");
  // run_until pumps the backend until the predicate holds or five seconds pass.
  EXPECT_TRUE(backend->run_until([&] { return !payloads.empty(); }, std::chrono::seconds(5)));
  // Draining the queue again means that a call to the removed listener would show up as "wrong".
  backend->run_pending();
  EXPECT_EQ(payloads, (std::vector<std::string>{"[1]"}));
  EXPECT_EQ(listener_thread, std::this_thread::get_id());
}

TEST(ShellDeathTest, SetupFailureStopsTheProgram) {
  // A failing setup hook, run by start, must end the process with exit code 101 and this text.
  EXPECT_EXIT(
      {
        HeadlessBackend* backend;
        auto app = make_builder(&backend)
                       .setup([](App&) -> Result<> { return fail("window refused"); })
                       .build(test_context());
        app->start([](App&, RunEvent&) {});
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: error encountered during setup hook: window refused");
}

TEST(ShellDeathTest, CapabilityThatDoesNotParseStopsTheProgram) {
  // Ends the process at add_capability both for text that is not JSON and for a permission that is
  // not defined.
  EXPECT_EXIT(
      {
        HeadlessBackend* backend;
        auto app = make_builder(&backend).build(test_context());
        app->add_capability("{not json");
      },
      ::testing::ExitedWithCode(101), "invalid capability");
  EXPECT_EXIT(
      {
        HeadlessBackend* backend;
        auto app = make_builder(&backend).build(test_context());
        app->add_capability(
            R"({"identifier":"x","permissions":["allow-missing"],"windows":["main"]})");
      },
      ::testing::ExitedWithCode(101), "allow-missing");
}

}  // namespace
}  // namespace platform
