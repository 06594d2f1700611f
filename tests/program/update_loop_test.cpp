// The update loop on the manual clock: its waits, a failed check that asks
// nothing, the restart question's texts and what its answers do.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/plugins/updater.hpp"
#include "program_fixture.hpp"
#include "src/lib/update_loop.hpp"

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

TEST_F(UpdateLoopTest, RestartOnlyOnAConfirmingAnswer) {
  ASSERT_NO_FATAL_FAILURE(build());
  struct Case {
    platform::DialogAnswer answer;
    const char* confirm;
    int restarts;
  } cases[] = {
      {platform::DialogAnswer::cancel, "Restart", 0},
      {platform::DialogAnswer::dismissed, "Restart", 0},
      {platform::DialogAnswer::cancel, "Herstarten", 0},
      {platform::DialogAnswer::ok, "Restart", 1},
      {platform::DialogAnswer::ok, "Herstarten", 2},
  };
  for (const auto& c : cases) {
    restart_on_confirm(app(), c.confirm, c.answer);
    EXPECT_EQ(backend_->restart_count(), c.restarts);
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

}  // namespace
}  // namespace quillmere::testing
