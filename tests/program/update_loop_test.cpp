// The update loop on the manual clock: its waits, a failed check that asks
// nothing, a feed that never answers, the restart question's texts and what
// its answers do.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/updater.hpp"
#include "program_fixture.hpp"
#include "src/lib/update_loop.hpp"
#include "tests/plugins/updater/support.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

TEST(UpdateDialogTexts, BothLanguages) {
  auto dutch = update_dialog_texts(true, "0.2.0");
  EXPECT_EQ(dutch.title, "Update ge\xC3\xAFnstalleerd");
  EXPECT_EQ(dutch.title.size(), 21u);
  EXPECT_EQ(dutch.message, "Quillmere 0.2.0 staat klaar. Nu herstarten?");
  EXPECT_EQ(dutch.confirm, "Herstarten");
  EXPECT_EQ(dutch.cancel, "Later");

  auto english = update_dialog_texts(false, "1.4.0-beta.1+7");
  EXPECT_EQ(english.title, "Update installed");
  EXPECT_EQ(english.message, "Quillmere 1.4.0-beta.1+7 is ready. Restart now?");
  EXPECT_EQ(english.confirm, "Restart");
  EXPECT_EQ(english.cancel, "Later");
}

class UpdateLoopTest : public ProgramTest {
 protected:
  // Waits (in real time, generously) until the loop has begun `n` sleeps.
  bool wait_for_sleeps(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (clock_->sleeps().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(RestartQuestion, EachAnswerCarriesItsButtonsLabel) {
  const UpdateDialogTexts dutch = update_dialog_texts(true, "0.2.0");
  const UpdateDialogTexts english = update_dialog_texts(false, "0.2.0");
  using platform::DialogAnswer;
  EXPECT_EQ(answer_label(DialogAnswer::ok, dutch), "Herstarten");
  EXPECT_EQ(answer_label(DialogAnswer::cancel, dutch), "Later");
  EXPECT_EQ(answer_label(DialogAnswer::ok, english), "Restart");
  EXPECT_EQ(answer_label(DialogAnswer::cancel, english), "Later");
  EXPECT_EQ(answer_label(DialogAnswer::dismissed, dutch), std::nullopt);
  EXPECT_EQ(answer_label(DialogAnswer::dismissed, english), std::nullopt);
}

// Only the confirm button of the question restarts, in either language;
// a question whose cancel button happens to carry the other language's
// confirm label is not confirmed by it.
TEST_F(UpdateLoopTest, RestartOnlyOnAConfirmingAnswer) {
  ASSERT_NO_FATAL_FAILURE(build());
  const UpdateDialogTexts dutch = update_dialog_texts(true, "0.2.0");
  const UpdateDialogTexts english = update_dialog_texts(false, "0.2.0");
  UpdateDialogTexts crossed = dutch;
  crossed.cancel = "Restart";
  struct Case {
    const UpdateDialogTexts* question;
    platform::DialogAnswer answer;
    bool restarts;
  } cases[] = {
      {&dutch, platform::DialogAnswer::ok, true},
      {&dutch, platform::DialogAnswer::cancel, false},
      {&dutch, platform::DialogAnswer::dismissed, false},
      {&english, platform::DialogAnswer::ok, true},
      {&english, platform::DialogAnswer::cancel, false},
      {&english, platform::DialogAnswer::dismissed, false},
      {&crossed, platform::DialogAnswer::cancel, false},
      {&crossed, platform::DialogAnswer::ok, true},
  };
  int restarts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question->confirm + "/" + c.question->cancel + " " +
                 std::to_string(static_cast<int>(c.answer)));
    restart_on_confirm(app(), *c.question, c.answer);
    if (c.restarts) ++restarts;
    EXPECT_EQ(backend_->restart_count(), restarts);
  }
}

// 10 seconds after set-up, one cycle; after it, 21,600 seconds, also when
// the check failed; and so on.
TEST_F(UpdateLoopTest, WaitsTenSecondsThenSixHoursAfterEachCycle) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The loop must not leave the machine: its endpoint refuses at once.
  ASSERT_EQ(app().plugin<platform::plugins::UpdaterPlugin>()->settings().endpoints,
            std::vector<std::string>{refusing_endpoint()});

  ASSERT_TRUE(wait_for_sleeps(1));
  EXPECT_EQ(clock_->sleeps(), std::vector<Clock::Duration>{10s});

  clock_->advance(10s);
  ASSERT_TRUE(wait_for_sleeps(2)) << "the first cycle ends in the long wait";
  EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{10s, 21600s}));

  clock_->advance(21600s);
  ASSERT_TRUE(wait_for_sleeps(3));
  EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{10s, 21600s, 21600s}));

  // Failed checks ask nothing and restart nothing.
  backend_->run_pending();
  EXPECT_TRUE(backend_->dialogs().empty());
  EXPECT_EQ(backend_->restart_count(), 0);
}

// A feed that accepts the connection and never answers fails the cycle
// after the updater's limits; the loop then waits its interval and checks
// again, as after any failure.
TEST_F(UpdateLoopTest, AFeedThatNeverAnswersEndsTheCycleAndTheNextOneComes) {
  updater_test::SilentServer server;
  ProgramOptions o;
  o.update_endpoint = server.http_base() + "/latest.json";
  o.updater.stall_limit = 1s;
  o.updater.feed_time_limit = 2s;
  ASSERT_NO_FATAL_FAILURE(start(o));
  ASSERT_TRUE(wait_for_sleeps(1));

  clock_->advance(10s);
  ASSERT_TRUE(wait_for_sleeps(2)) << "the cycle never ended";
  EXPECT_EQ(server.accepted(), 1u);

  clock_->advance(21600s);
  ASSERT_TRUE(wait_for_sleeps(3)) << "no next cycle";
  EXPECT_EQ(clock_->sleeps(), (std::vector<Clock::Duration>{10s, 21600s, 21600s}));
  EXPECT_EQ(server.accepted(), 2u);
  backend_->run_pending();
  EXPECT_TRUE(backend_->dialogs().empty());
}

// While the loop waits, every worker of the runtime is free: four tasks that
// each wait for all four to be running at once all get there.
TEST_F(UpdateLoopTest, WaitingHoldsNoWorker) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_sleeps(1));

  constexpr int kWorkers = 4;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int met = 0;
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(app().runtime().spawn([&] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      if (changed.wait_for(lock, 10s, [&] { return running == kWorkers; })) ++met;
      changed.notify_all();
    }));
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return running == kWorkers; }));
  changed.wait_for(lock, 10s, [&] { return met == kWorkers; });
  EXPECT_EQ(met, kWorkers) << "a worker was held by the waiting loop";
}

// The waiting loop holds the shell weakly: dropping the shell's last handle
// ends the shell.
TEST_F(UpdateLoopTest, AWaitingLoopLetsTheShellEnd) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_for_sleeps(1));
  platform::WeakApp weak(app());
  app_.reset();
  // The job that began the wait may still be returning, holding the shell
  // for the length of its call.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
}

// When the wait's thread cannot start, the update task ends with the
// runtime's message; the program goes on (a link still opens its page).
TEST_F(UpdateLoopTest, NoThreadForTheWaitEndsOnlyTheUpdateTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start();
        if (!wait_for_sleeps(1)) std::_Exit(2);
        rlimit before = leave_no_room_for_threads();
        update_loop(app());  // a second loop, whose first wait cannot start
        ::setrlimit(RLIMIT_AS, &before);
        // Only the first loop's wait was ever begun.
        if (clock_->sleeps().size() != 1) std::_Exit(3);
        app().emit(platform::plugins::kDeepLinkEvent, R"(["quillmere://after"])");
        backend_->run_pending();
        if (main().navigations().empty() ||
            main().navigations().back().href() != app_root() + "after")
          std::_Exit(4);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::MatchesRegex("failed to spawn thread\n"));
}

// A release on a loopback feed: the cycle downloads it, verifies it,
// installs it in place of the program's folder and asks in the user's
// language; the answer decides the restart.
class UpdateCycleTest : public UpdateLoopTest {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    updater_test::write_file(folder() / "quillmere", "#!old\n", 0755);
    updater_test::write_file(folder() / "platform-gtk.so", "old module\n");
    fs::create_directories(folder() / "web-extension");
    updater_test::write_file(folder() / "web-extension" / "platform-gtk-page.so", "old page\n");
    updater_test::mark_installed(folder());
    package_ = updater_test::make_package(
        {{"Quillmere/", 'd', "", 0755},
         {"Quillmere/quillmere", 'f', "#!new 0.2.0\n", 0755},
         {"Quillmere/platform-gtk.so", 'f', "new module\n", 0644},
         {"Quillmere/web-extension/platform-gtk-page.so", 'f', "new page\n", 0644}});
    std::string signature = updater_test::Shared::get().sign(
        package_, updater_test::Shared::get().key(), false,
        "timestamp:1700000000\tfile:quillmere-0.2.0.tar.gz\tversion:0.2.0");
    server_.route("/quillmere-0.2.0.tar.gz", {200, package_, "application/gzip"});
    server_.route("/latest.json",
                  {200, platform::Json{{"version", "0.2.0"},
                                       {"url", server_.base() + "/quillmere-0.2.0.tar.gz"},
                                       {"signature", signature}}
                            .dump()});
  }
  ProgramOptions options(std::string language) {
    ProgramOptions o;
    o.env["LANGUAGE"] = std::move(language);
    o.updater.ca_file = updater_test::Shared::get().pki().ca_cert;
    o.updater.executable = folder() / "quillmere";
    o.update_endpoint = server_.base() + "/latest.json";
    o.update_pubkey = updater_test::Shared::get().key().pubkey;
    return o;
  }
  fs::path folder() const { return install_.path() / "Quillmere"; }
  std::string installed() const { return updater_test::read_file(folder() / "quillmere"); }

  TempDir install_;
  updater_test::FeedServer server_;
  std::string package_;
};

TEST_F(UpdateCycleTest, TheLoopInstallsAndAsksInDutch) {
  ASSERT_NO_FATAL_FAILURE(start(options("nl_NL.UTF-8")));
  ASSERT_TRUE(wait_for_sleeps(1));
  clock_->advance(10s);
  ASSERT_TRUE(wait_for_sleeps(2)) << "the cycle ends in the long wait";
  EXPECT_EQ(installed(), "#!new 0.2.0\n");
  backend_->run_pending();
  ASSERT_EQ(backend_->dialogs().size(), 1u);
  const platform::MessageDialogSpec question = backend_->dialogs()[0];
  EXPECT_EQ(question.title, "Update ge\xC3\xAFnstalleerd");
  EXPECT_EQ(question.message, "Quillmere 0.2.0 staat klaar. Nu herstarten?");
  EXPECT_EQ(question.ok_label, "Herstarten");
  EXPECT_EQ(question.cancel_label, "Later");
  EXPECT_EQ(backend_->restart_count(), 0) << "nothing happens before the answer";
  ASSERT_TRUE(backend_->answer_dialog(0, platform::DialogAnswer::ok));
  EXPECT_EQ(backend_->restart_count(), 1);
}

// The language is read for every question; "Later" is asked again at the
// next cycle, with the package installed again.
TEST_F(UpdateCycleTest, EachCycleAsksAnewInTheLanguageOfTheMoment) {
  ASSERT_NO_FATAL_FAILURE(build(options("en_GB")));
  struct Case {
    const char* language;
    platform::DialogAnswer answer;
    const char* title;
    const char* confirm;
    int restarts;
  } cases[] = {
      {"en_GB", platform::DialogAnswer::cancel, "Update installed", "Restart", 0},
      {"nl", platform::DialogAnswer::cancel, "Update ge\xC3\xAFnstalleerd", "Herstarten", 0},
      {"nl_BE:en", platform::DialogAnswer::dismissed, "Update ge\xC3\xAFnstalleerd", "Herstarten",
       0},
      {"de_DE", platform::DialogAnswer::ok, "Update installed", "Restart", 1},
      {"nl", platform::DialogAnswer::ok, "Update ge\xC3\xAFnstalleerd", "Herstarten", 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.language);
    updater_test::write_file(folder() / "quillmere", "#!old\n", 0755);
    backend_->set_env("LANGUAGE", c.language);
    auto cycle = run_update_cycle(app());
    ASSERT_TRUE(cycle) << cycle.error().message;
    EXPECT_EQ(installed(), "#!new 0.2.0\n");
    backend_->run_pending();
    ASSERT_EQ(backend_->dialogs().size(), i + 1);
    EXPECT_EQ(backend_->dialogs()[i].title, c.title);
    EXPECT_EQ(backend_->dialogs()[i].ok_label, c.confirm);
    EXPECT_EQ(backend_->dialogs()[i].cancel_label, "Later");
    ASSERT_TRUE(backend_->answer_dialog(i, c.answer));
    EXPECT_EQ(backend_->restart_count(), c.restarts);
  }
}

// A package whose signature does not verify changes nothing and asks
// nothing.
TEST_F(UpdateCycleTest, AnUnverifiedPackageIsNeitherInstalledNorAskedAbout) {
  server_.route("/quillmere-0.2.0.tar.gz", {200, package_ + "tampered", "application/gzip"});
  ASSERT_NO_FATAL_FAILURE(build(options("nl")));
  EXPECT_FALSE(run_update_cycle(app()));
  EXPECT_EQ(installed(), "#!old\n");
  backend_->run_pending();
  EXPECT_TRUE(backend_->dialogs().empty());
}

}  // namespace
}  // namespace quillmere::testing
