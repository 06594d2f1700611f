// The plugins on the headless backend: notifications, opener, dialogs,
// process control, deep links and second launches.
#include <gtest/gtest.h>

#include <thread>

#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/dialog.hpp"
#include "platform/plugins/notification.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/plugins/process.hpp"
#include "platform/plugins/single_instance.hpp"
#include "platform/plugins/updater.hpp"
#include "tests/core/shell_fixture.hpp"
#include "tests/support/outcome.hpp"

namespace platform::plugins {
namespace {

using headless::HeadlessBackend;
using platform::testing::make_builder;
using platform::testing::outcome_of;
using platform::testing::test_context;

// Each plugin is first shown to pass its request through to the headless backend; then the backend
// is made to fail both services, and each call must come back as an error instead of a success.
TEST(Plugins, NotificationAndOpenerReportFailuresAsText) {
  // make_builder sets this pointer to the backend the app is built on, so the test can inspect and
  // steer that backend after build.
  HeadlessBackend* backend;
  auto app = make_builder(&backend)
                 .plugin(std::make_unique<NotificationPlugin>())
                 .plugin(std::make_unique<OpenerPlugin>())
                 .build(test_context());
  ASSERT_TRUE(app);
  auto* notifications = app->plugin<NotificationPlugin>();
  auto* opener = app->plugin<OpenerPlugin>();
  ASSERT_TRUE(notifications && opener);
  // outcome_of passes the call a completion callback and returns what that callback received; a
  // true value means success.
  EXPECT_TRUE(outcome_of([&](auto done) { notifications->show({"Title", "Body"}, done); }));
  ASSERT_EQ(backend->notifications().size(), 1u);
  EXPECT_EQ(backend->notifications()[0].title, "Title");
  EXPECT_EQ(backend->notifications()[0].body, "Body");
  EXPECT_TRUE(outcome_of([&](auto done) { opener->open_url("mailto:a@example.com", done); }));
  EXPECT_EQ(backend->opened_urls(), (std::vector<std::string>{"mailto:a@example.com"}));

  backend->fail(headless::Service::notification);
  backend->fail(headless::Service::open_url);
  auto shown = outcome_of([&](auto done) { notifications->show({"T", "B"}, done); });
  ASSERT_FALSE(shown);
  // Only the presence of some error text is checked, not its wording.
  EXPECT_FALSE(shown.error().message.empty());
  EXPECT_FALSE(outcome_of([&](auto done) { opener->open_url("https://a.test/", done); }));
}

TEST(Plugins, DialogAnswersOnAThreadOfItsOwn) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend).plugin(std::make_unique<DialogPlugin>()).build(test_context());
  ASSERT_TRUE(app);
  std::optional<DialogAnswer> answer;
  std::thread::id answer_thread;
  // The fields are title, message, ok label and cancel label, in that order, as the backend's
  // record below confirms.
  app->plugin<DialogPlugin>()->message({"Title", "Message", "Yes please", "Later"},
                                       [&](DialogAnswer a) {
                                         answer = a;
                                         answer_thread = std::this_thread::get_id();
                                       });
  // The request is only queued at first; running pending work hands it to the backend, so
  // dialogs() would be empty before this call.
  backend->run_pending();
  auto dialogs = backend->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].ok_label, "Yes please");
  EXPECT_EQ(dialogs[0].cancel_label, "Later");
  // Answering dialog 0 delivers the answer to the callback, which must have run on a thread other
  // than the test's own.
  ASSERT_TRUE(backend->answer_dialog(0, DialogAnswer::ok));
  EXPECT_EQ(answer, DialogAnswer::ok);
  EXPECT_NE(answer_thread, std::this_thread::get_id());
}

TEST(Plugins, ProcessControlEndsOrRestartsTheLoop) {
  HeadlessBackend* backend;
  auto app = make_builder(&backend).plugin(std::make_unique<ProcessPlugin>()).build(test_context());
  ASSERT_TRUE(app);
  // The headless backend counts restarts and records the exit code instead of ending the test
  // process.
  app->plugin<ProcessPlugin>()->restart();
  EXPECT_EQ(backend->restart_count(), 1);
  app->plugin<ProcessPlugin>()->exit(3);
  EXPECT_EQ(backend->quit_code(), 3);
}

Json deep_link_settings() {
  return Json{{"desktop", {{"schemes", {"quillmere"}}}}};
}

TEST(Plugins, DeepLinksAtLaunchAreFoundByScheme) {
  HeadlessBackend* backend;
  auto ctx = test_context();
  ctx.config.plugins["deep-link"] = deep_link_settings();
  auto app = make_builder(&backend)
                 .plugin(std::make_unique<DeepLinkPlugin>([] {
                   return std::vector<std::string>{"--flag",          "quillmere://auth?code=1",
                                                   "https://x.test/", "quillmere:x",
                                                   "QUILLMERE://b",   "not a url"};
                 }))
                 .build(std::move(ctx));
  ASSERT_TRUE(app);
  auto current = app->plugin<DeepLinkPlugin>()->get_current();
  ASSERT_TRUE(current && *current);
  std::vector<std::string> hrefs;
  for (const auto& u : **current) hrefs.push_back(u.href());
  EXPECT_EQ(hrefs,
            (std::vector<std::string>{"quillmere://auth?code=1", "quillmere:x", "quillmere://b"}));

  HeadlessBackend* backend2;
  auto ctx2 = test_context();
  ctx2.config.plugins["deep-link"] = deep_link_settings();
  auto none =
      make_builder(&backend2)
          .plugin(std::make_unique<DeepLinkPlugin>([] { return std::vector<std::string>{}; }))
          .build(std::move(ctx2));
  ASSERT_TRUE(none);
  // With no links at launch, get_current still succeeds but holds an empty value, which is why the
  // outer and inner checks differ.
  auto empty = none->plugin<DeepLinkPlugin>()->get_current();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// A second launch must reach the single-instance callback with all its arguments, emit only its
// links as one deep-link event, and raise a reopen event.
TEST(Plugins, SecondLaunchHandsOverLinksCallsBackAndReopens) {
  HeadlessBackend* backend;
  auto ctx = test_context();
  ctx.config.plugins["deep-link"] = deep_link_settings();
  std::vector<std::string> callback_args;
  std::string callback_cwd;
  auto app =
      make_builder(&backend)
          .plugin(std::make_unique<SingleInstancePlugin>(
              [&](App&, std::vector<std::string> args, std::string cwd) {
                callback_args = std::move(args);
                callback_cwd = std::move(cwd);
              }))
          .plugin(std::make_unique<DeepLinkPlugin>([] { return std::vector<std::string>{}; }))
          .build(std::move(ctx));
  ASSERT_TRUE(app);
  std::vector<std::string> batches;
  int reopens = 0;
  // Each batch of links arrives as a single payload: a JSON array in string form.
  app->listen(std::string(kDeepLinkEvent), [&](const std::string& p) { batches.push_back(p); });
  // The bool from holds_alternative adds 0 or 1, so this counts reopen events.
  app->start([&](App&, RunEvent& e) { reopens += std::holds_alternative<ReopenEvent>(e); });

  backend->simulate_second_launch(
      {"quillmere://auth?code=a&state=b", "--x", "quillmere://workspace/abc"}, "/home/u");
  // The handover is queued; the callback, the event and the reopen only happen once pending work
  // runs.
  backend->run_pending();
  // The callback sees all three arguments including "--x", while the event batch below holds only
  // the two links.
  EXPECT_EQ(callback_args.size(), 3u);
  EXPECT_EQ(callback_cwd, "/home/u");
  EXPECT_EQ(batches, (std::vector<std::string>{
                         R"(["quillmere://auth?code=a&state=b","quillmere://workspace/abc"])"}));
  EXPECT_EQ(reopens, 1);

  // A launch without links emits nothing but still reopens.
  backend->simulate_second_launch({}, "/");
  backend->run_pending();
  // No second batch: a launch with no links emits no event.
  EXPECT_EQ(batches.size(), 1u);
  EXPECT_EQ(reopens, 2);
}

// The shell owns its plugins, so they must not own it: an application with
// every plugin, work queued for its loop and an updater still held ends with
// its last handle, and what was queued never runs.
TEST(Plugins, AnAppWithEveryPluginEndsWithItsLastHandle) {
  HeadlessBackend* backend;
  auto ctx = test_context();
  ctx.config.plugins["deep-link"] = deep_link_settings();
  // Endpoints are set so that the updater plugin can build an updater.
  ctx.config.plugins["updater"] = Json{{"endpoints", {"https://u.test/feed.json"}}};
  int second_launches = 0;
  auto built =
      make_builder(&backend)
          .plugin(std::make_unique<SingleInstancePlugin>(
              [&](App&, std::vector<std::string>, std::string) { ++second_launches; }))
          .plugin(std::make_unique<DeepLinkPlugin>([] { return std::vector<std::string>{}; }))
          .plugin(std::make_unique<NotificationPlugin>())
          .plugin(std::make_unique<OpenerPlugin>())
          .plugin(std::make_unique<DialogPlugin>())
          .plugin(std::make_unique<ProcessPlugin>())
          .plugin(std::make_unique<UpdaterPlugin>())
          .build(std::move(ctx));
  ASSERT_TRUE(built);
  // Holding the app in an optional lets the test drop what should be its last handle at a chosen
  // point with reset.
  std::optional<App> app(std::move(*built));
  int ran = 0;
  app->listen(std::string(kDeepLinkEvent), [&](const std::string&) { ++ran; });
  app->start([&](App&, RunEvent& e) { ran += std::holds_alternative<ReopenEvent>(e); });
  // Left in the queue: a dialog, a second launch's links and reopen event.
  app->plugin<DialogPlugin>()->message({"T", "M", "OK", "Cancel"}, [&](DialogAnswer) { ++ran; });
  backend->simulate_second_launch({"quillmere://a"}, "/");
  // The single-instance callback runs at once inside simulate_second_launch, unlike the queued
  // event and reopen.
  EXPECT_EQ(second_launches, 1);
  // This handle keeps the updater alive after the app is gone.
  auto updater = app->plugin<UpdaterPlugin>()->updater();
  ASSERT_TRUE(updater);

  // WeakApp observes without keeping the app alive; an expired weak handle after reset shows that
  // no plugin held a strong one.
  WeakApp weak(*app);
  app.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(weak.lock());
  // Still zero: the queued dialog answer, link event and reopen were discarded with the app
  // instead of running.
  EXPECT_EQ(ran, 0);
  // The updater outlives the shell: a task for its main thread is dropped.
  updater->options().on_main_thread([&] { ++ran; });
  EXPECT_EQ(ran, 0);
}

// Null counts as no settings and succeeds; endpoints that are not an array of strings, a
// non-string pubkey or a top-level array are each rejected.
TEST(Plugins, UpdaterSettingsAreRead) {
  auto good = read_updater_settings(Json{{"endpoints", {"https://u.test/{{target}}.json"}},
                                         {"pubkey", "a2V5"},
                                         {"windows", {{"installMode", "passive"}}}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->endpoints, (std::vector<std::string>{"https://u.test/{{target}}.json"}));
  EXPECT_EQ(good->pubkey, "a2V5");
  // The nested windows.installMode entry is read into windows_install_mode.
  EXPECT_EQ(good->windows_install_mode, "passive");
  EXPECT_TRUE(read_updater_settings(nullptr));
  EXPECT_FALSE(read_updater_settings(Json{{"endpoints", "x"}}));
  EXPECT_FALSE(read_updater_settings(Json{{"endpoints", {1}}}));
  EXPECT_FALSE(read_updater_settings(Json{{"pubkey", 5}}));
  EXPECT_FALSE(read_updater_settings(Json::array()));
}

}  // namespace
}  // namespace platform::plugins
