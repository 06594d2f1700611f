// Start-up and set-up: the shell as run() assembles it, window "main" and
// its life (close hides, reopen and second launch bring it back), the
// run-time capability and what it lets pages call, and the start-up stops.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "platform/core/json.hpp"
#include "platform/plugins/single_instance.hpp"
#include "program_fixture.hpp"
#include "src/lib/address_policy.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/sign_in.hpp"

namespace quillmere::testing {
namespace {

using platform::Json;

// The whole of a death test's standard error.
::testing::Matcher<const std::string&> Exactly(std::string text) {
  return text;
}

const std::vector<std::string> kFocusCalls = {"show", "unminimize", "set_focus"};

// The window calls made since `from`.
std::vector<std::string> calls_since(const HeadlessWindow& w, std::size_t from) {
  return {w.calls().begin() + static_cast<std::ptrdiff_t>(from), w.calls().end()};
}

// True when `calls` is one or more rounds of show, unminimize, set_focus.
bool only_focus_rounds(const std::vector<std::string>& calls) {
  if (calls.empty() || calls.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i] != kFocusCalls[i % 3]) return false;
  return true;
}

TEST(StartUp, PluginsAreRegisteredInOrderWithSignInStateHandlerAndSetUp) {
  auto builder = assemble_shell(std::make_unique<HeadlessBackend>(),
                                [] { return std::vector<std::string>{}; });
  EXPECT_EQ(builder.plugin_names(),
            (std::vector<std::string>{"single-instance", "deep-link", "window-state",
                                      "notification", "updater", "process", "dialog", "opener"}));
}

class StartUpTest : public ProgramTest {};

TEST_F(StartUpTest, SignInStateStartsEmptyAndTheHandlerAndSetUpAreInstalled) {
  ASSERT_NO_FATAL_FAILURE(build());
  auto* login = app().try_state<PendingLogin>();
  ASSERT_NE(login, nullptr);
  EXPECT_FALSE(login->pending_state);
  EXPECT_EQ(backend_->window("main"), nullptr) << "no window before the set-up step";

  app().start(run_event_handler);
  ASSERT_NE(backend_->window("main"), nullptr);
  // Answered by the program's handler, not with the shell's "not found".
  auto info = main().invoke("app_info", Json::object());
  EXPECT_TRUE(info.ok) << info.value.dump();
}

TEST_F(StartUpTest, ClosingMainHidesItAndKeepsThePage) {
  ASSERT_NO_FATAL_FAILURE(start());
  main().page_load(platform::PageLoadEvent::finished, U("https://app.quillmere.com/work/7"));
  EXPECT_TRUE(main().request_close()) << "the close request must be refused";
  ASSERT_NE(backend_->window("main"), nullptr);
  EXPECT_FALSE(main().visible());
  EXPECT_FALSE(main().closed());
  EXPECT_EQ(main().url()->href(), "https://app.quillmere.com/work/7");
  EXPECT_EQ(main().calls(), (std::vector<std::string>{"hide"}));
  EXPECT_FALSE(backend_->quit_code());

  // A failing hide is dropped; the close is refused all the same.
  backend_->fail(platform::headless::Service::hide);
  EXPECT_TRUE(main().request_close());
  EXPECT_FALSE(main().closed());
}

TEST_F(StartUpTest, ClosingAnotherWindowIsNotRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto other =
      platform::WindowBuilder(app(), "other", platform::ExternalUrl{U("https://a.test/")}).build();
  ASSERT_TRUE(other);
  HeadlessWindow* native = backend_->window("other");
  ASSERT_NE(native, nullptr);
  EXPECT_FALSE(native->request_close());
  EXPECT_FALSE(app().get_window("other"));
  EXPECT_TRUE(app().get_window("main"));
  EXPECT_TRUE(main().calls().empty()) << "window main untouched";
}

TEST_F(StartUpTest, ReopenShowsRestoresAndFocusesMainInThatOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(main().request_close());
  main().minimize();
  std::size_t from = main().calls().size();
  app().dispatch_run_event(platform::ReopenEvent{});
  backend_->run_pending();
  EXPECT_EQ(calls_since(main(), from), kFocusCalls);
  EXPECT_TRUE(main().visible());
  EXPECT_FALSE(main().minimized());
  EXPECT_TRUE(main().focused());
}

TEST_F(StartUpTest, FocusGoesOnPastFailedWindowRequests) {
  ASSERT_NO_FATAL_FAILURE(start());
  main().minimize();
  backend_->fail(platform::headless::Service::show);
  backend_->fail(platform::headless::Service::unminimize);
  app().dispatch_run_event(platform::ReopenEvent{true});
  backend_->run_pending();
  EXPECT_EQ(main().calls(), kFocusCalls);
  EXPECT_TRUE(main().focused());
}

// A second launch reaches the running program on the single-instance
// service's thread; whatever its arguments, it only brings "main" forward.
TEST_F(StartUpTest, SecondLaunchBringsMainForwardAndIgnoresItsArguments) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto* single = app().plugin<platform::plugins::SingleInstancePlugin>();
  ASSERT_NE(single, nullptr);
  const std::vector<std::vector<std::string>> launches = {
      {},
      {"/home/user/report.pdf"},
      {"--flag", "https://elsewhere.test/page", "mailto:a@b.test"},
      {"quillmere", "QUILLMERE_APP_URL=https://evil.test", "file:///etc/passwd"},
      {"", "\xff\xfe", "https://app.quillmere.com/settings"},
  };
  for (const auto& args : launches) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(main().request_close());
    main().minimize();
    std::size_t from = main().calls().size();
    std::thread listener([&] { single->deliver(args, "/somewhere"); });
    listener.join();
    backend_->run_pending();
    auto calls = calls_since(main(), from);
    EXPECT_TRUE(only_focus_rounds(calls)) << ::testing::PrintToString(calls);
    EXPECT_TRUE(main().visible());
    EXPECT_FALSE(main().minimized());
    EXPECT_TRUE(main().focused());
  }
  EXPECT_EQ(hrefs(main().navigations()), (std::vector<std::string>{app_root()}));
  EXPECT_TRUE(backend_->opened_urls().empty());
}

// A link of the program's scheme in a second launch is the deep-link
// service's business: it is routed once, not a second time by the callback.
TEST_F(StartUpTest, SecondLaunchLinkIsRoutedOnceByTheDeepLinkService) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto* single = app().plugin<platform::plugins::SingleInstancePlugin>();
  std::thread listener([&] { single->deliver({"quillmere://workspace/abc"}, "/"); });
  listener.join();
  backend_->run_pending();
  EXPECT_EQ(hrefs(main().navigations()),
            (std::vector<std::string>{app_root(), app_root() + "workspace/abc"}));
}

// A link handed over while the program is still starting (before the
// set-up step has registered its listener) is routed once the loop runs.
TEST_F(StartUpTest, SecondLaunchLinkDuringStartUpIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(build());
  auto* single = app().plugin<platform::plugins::SingleInstancePlugin>();
  ASSERT_NE(single, nullptr);
  std::thread listener([&] { single->deliver({"quillmere://workspace/early"}, "/"); });
  listener.join();
  app().start(run_event_handler);
  backend_->run_pending();
  EXPECT_EQ(hrefs(main().navigations()),
            (std::vector<std::string>{app_root(), app_root() + "workspace/early"}));
}

TEST(StartUpDeathTest, FailingContextBuildWritesOneLineAndExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr std::string_view kLine =
      "the thread creating the generated context failed; exit\n";
  static_assert(kLine.size() == 55);
  EXPECT_EXIT(
      {
        make_generated_context(config::make_asset_table(),
                               [](platform::EmbeddedAssetTable) -> platform::GeneratedContext {
                                 throw std::runtime_error("context exploded");
                               });
      },
      ::testing::ExitedWithCode(101),
      // The thread's own report, then the one line, and nothing after it.
      ::testing::MatchesRegex(".*context exploded.*\n" + std::string(kLine)));
}

TEST(StartUpDeathTest, AnUncaughtFailureOnAnyThreadExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_uncaught_failures_with_101();
        std::thread([] { throw std::runtime_error("hook exploded"); }).join();
      },
      ::testing::ExitedWithCode(101), Exactly("the program failed: hook exploded\n"));
}

TEST(StartUpDeathTest, NoThreadForTheContextStopsWithItsTextAnd101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        leave_no_room_for_threads();
        make_generated_context(config::make_asset_table(), config::build_context);
      },
      ::testing::ExitedWithCode(101),
      ::testing::MatchesRegex("unable to create thread with 8MiB stack: [^\n]+\n"));
}

TEST(StartUpDeathTest, AShellThatCannotBeBuiltStopsWithItsTextAnd101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::Builder builder = assemble_shell(std::make_unique<HeadlessBackend>(),
                                                   [] { return std::vector<std::string>{}; });
        platform::GeneratedContext ctx = config::build_context(config::make_asset_table());
        ctx.config.plugins["updater"]["endpoints"] = "https://updates.example/latest.json";
        build_or_stop(builder, std::move(ctx));
      },
      ::testing::ExitedWithCode(101),
      Exactly("Quillmere starten mislukt: plugin updater failed to start: updater endpoints "
              "must be a list\n"));
}

// The context is built on a thread of its own with an 8 MiB stack and a
// name that says what it does.
TEST(StartUp, GeneratedContextIsBuiltOnItsThreadAndHandedBack) {
  std::thread::id builder_thread;
  std::size_t stack_size = 0;
  char name[16] = {};
  auto ctx =
      make_generated_context(config::make_asset_table(), [&](platform::EmbeddedAssetTable assets) {
        builder_thread = std::this_thread::get_id();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack_size);
          pthread_attr_destroy(&attr);
        }
        pthread_getname_np(pthread_self(), name, sizeof name);
        return config::build_context(std::move(assets));
      });
  EXPECT_NE(builder_thread, std::this_thread::get_id());
  EXPECT_GE(stack_size, 8u * 1024 * 1024);
  EXPECT_EQ(std::string(name).rfind("generated", 0), 0u) << name;  // Linux keeps 15 bytes
  EXPECT_EQ(ctx.config.identifier, "com.quillmere.desktop");
}

// --- set-up ----------------------------------------------------------------

TEST(SetUp, RuntimeCapabilityText) {
  struct Case {
    const char* base;
    const char* origin_pattern;
    const char* subdomain_pattern;
  } cases[] = {
      {"https://app.example.com", "https://app.example.com/*", "https://*.example.com/*"},
      {"https://app.example.com:443", "https://app.example.com/*", "https://*.example.com/*"},
      {"https://app.example.com:8443", "https://app.example.com:8443/*",
       "https://*.example.com:8443/*"},
      {"https://example.com", "https://example.com/*", "https://*.example.com/*"},
      {"https://a.b.example.com", "https://a.b.example.com/*", "https://*.b.example.com/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    std::string expected =
        std::string(R"({"identifier":"remote","permissions":["allow-desktop-login",)") +
        R"("allow-notify","allow-set-badge","allow-app-info","allow-open-external"],)" +
        R"("remote":{"urls":[")" + c.origin_pattern + R"(",")" + c.subdomain_pattern +
        R"("]},"windows":["main"]})";
    EXPECT_EQ(runtime_capability(U(c.base)), expected);
  }
}

class SetUpTest : public ProgramTest {};

// Window "main": its label, title, sizes, centring, no drag-and-drop handler
// of the shell's, the start address from the network, and no other window.
TEST_F(SetUpTest, MainWindowHasItsTitleSizesAndNetworkStartAndIsTheOnlyOne) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto& spec = main().spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Quillmere");
  ASSERT_TRUE(spec.inner_size);
  EXPECT_EQ(spec.inner_size->width, 1280);
  EXPECT_EQ(spec.inner_size->height, 820);
  ASSERT_TRUE(spec.min_inner_size);
  EXPECT_EQ(spec.min_inner_size->width, 720);
  EXPECT_EQ(spec.min_inner_size->height, 520);
  EXPECT_TRUE(spec.center);
  EXPECT_FALSE(spec.drag_drop_handler);
  const auto* external = std::get_if<platform::ExternalUrl>(&spec.url);
  ASSERT_NE(external, nullptr) << "the start address is loaded from the network";
  EXPECT_EQ(external->url.href(), app_root());
  EXPECT_EQ(backend_->windows().size(), 1u);
}

// Page calls of the program's commands are allowed exactly where the
// run-time capability says: window "main", the application's origin and the
// sub-domains of its base domain with the same scheme and port, and the
// shell's own local pages; a plugin command from no page.
TEST_F(SetUpTest, WhichPagesMayCallTheCommands) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* page;
    const char* command;
    bool allowed;
  } cases[] = {
      {"https://app.quillmere.com/", "app_info", true},
      {"https://app.quillmere.com:443/x", "app_info", true},
      {"https://x.quillmere.com/a?b#c", "app_info", true},
      {"https://a.b.quillmere.com/", "app_info", true},
      {"shell://localhost/index.html", "app_info", true},
      {"https://quillmere.com/", "app_info", false},
      {"http://app.quillmere.com/", "app_info", false},
      {"https://app.quillmere.com:8443/", "app_info", false},
      {"https://app.quillmere.com.evil.test/", "app_info", false},
      {"data:text/html,<p>hi</p>", "app_info", false},
      {"https://elsewhere.test/", "app_info", false},
      {"about:blank", "app_info", false},
      {"https://app.quillmere.com/", "plugin:dialog|message", false},
      {"https://app.quillmere.com/", "plugin:opener|open_url", false},
      {"shell://localhost/index.html", "plugin:dialog|message", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.command);
    main().page_load(platform::PageLoadEvent::finished, U(c.page));
    auto answer = main().invoke(c.command, Json::object());
    ASSERT_TRUE(answer.answered);
    if (c.allowed) {
      EXPECT_TRUE(answer.ok) << answer.value.dump();
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST_F(SetUpTest, LocalPagesMayCallAllFiveCommands) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(main().request_navigation(U("shell://localhost/index.html")));
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"app_info", Json::object()},
      {"notify", Json{{"title", "t"}, {"body", "b"}}},
      {"set_badge", Json{{"count", 3}}},
      {"open_external", Json{{"url", "https://elsewhere.test/"}}},
      {"desktop_login", Json::object()},
  };
  for (const auto& c : cases) {
    auto answer = main().invoke(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.value.dump();
  }
}

// Without the set-up step's capability nothing grants the commands.
TEST_F(SetUpTest, BeforeTheCapabilityEveryPageIsRefused) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(platform::WindowBuilder(app(), "main", platform::ExternalUrl{U(app_root())}).build());
  HeadlessWindow* w = backend_->window("main");
  EXPECT_EQ(w->invoke("app_info", Json::object()).value, "Command app_info not allowed by ACL");
}

class SetUpDeathTest : public ProgramTest {};

TEST_F(SetUpDeathTest, WindowBuildFailureStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        build();
        backend_->fail(platform::headless::Service::window_create);
        // This process ends inside start() without clean-up, and the set-up
        // step writes nothing before the window: the folder can go now.
        fs::remove_all(root_.path());
        app_->start(run_event_handler);
      },
      ::testing::ExitedWithCode(101),
      Exactly("Failed to setup app: error encountered during setup hook: window creation "
              "failed\n"));
}

TEST(AppUrlDeathTest, BuiltInTextThatDoesNotParseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fault = platform::url::parse("not a url");
  ASSERT_FALSE(fault);
  EXPECT_EXIT(parse_app_url("not a url"), ::testing::ExitedWithCode(101),
              Exactly("QUILLMERE_APP_URL: " + std::string(fault.error().name) + "\n"));
}

TEST(AppUrl, BuiltInTextParsesToTheOriginRoot) {
  EXPECT_EQ(app_url().href(), app_root());
  EXPECT_EQ(parse_app_url("https://app.example.com:443").href(), "https://app.example.com/");
}

}  // namespace
}  // namespace quillmere::testing
