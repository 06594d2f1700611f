// How the task runtime ends: running jobs are waited for up to a grace
// period, queued jobs are dropped, a job that outlasts the grace finishes on
// its own thread without touching freed memory, and the process can end
// while jobs still run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/core/runtime.hpp"
#include "platform/core/this_process.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A door jobs wait at until the test opens it.
struct Door {
  std::promise<void> opener;
  std::shared_future<void> door = opener.get_future().share();
  void open() { opener.set_value(); }
};

TEST(RuntimeEnd, WaitsForTheJobsThatAreRunning) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  std::latch started(2);
  {
    TaskRuntime runtime;
    ASSERT_TRUE(runtime.spawn([&started, finished] {
      started.count_down();
      std::this_thread::sleep_for(50ms);
      ++*finished;
    }));
    ASSERT_TRUE(runtime.spawn_blocking([&started, finished] {
      started.count_down();
      std::this_thread::sleep_for(50ms);
      ++*finished;
    }));
    started.wait();
  }
  EXPECT_EQ(*finished, 2);
}

TEST(RuntimeEnd, LeavesBehindAJobThatOutlastsTheGrace) {
  Door door;
  std::latch started(2);
  auto worker_done = std::make_shared<std::promise<void>>();
  auto blocking_done = std::make_shared<std::promise<void>>();
  auto worker_finished = worker_done->get_future();
  auto blocking_finished = blocking_done->get_future();
  auto runtime = std::make_unique<TaskRuntime>(std::make_shared<SystemClock>(), 20ms);
  ASSERT_TRUE(runtime->spawn([&started, d = door.door, worker_done] {
    started.count_down();
    d.wait();
    worker_done->set_value();
  }));
  ASSERT_TRUE(runtime->spawn_blocking([&started, d = door.door, blocking_done] {
    started.count_down();
    d.wait();
    blocking_done->set_value();
  }));
  started.wait();
  // Ends after the grace although both jobs still wait.
  runtime.reset();
  // The jobs end on their threads, which then go back to a pool that is gone.
  door.open();
  worker_finished.wait();
  blocking_finished.wait();
}

// Sets a promise when it ends; declared before the runtime in an owner, it
// ends after the runtime.
struct SignalOnEnd {
  std::shared_ptr<std::promise<void>> ended;
  ~SignalOnEnd() { ended->set_value(); }
};

struct RuntimeOwner {
  explicit RuntimeOwner(std::shared_ptr<std::promise<void>> ended)
      : signal{std::move(ended)}, runtime(std::make_shared<SystemClock>(), std::chrono::hours(1)) {}
  SignalOnEnd signal;
  TaskRuntime runtime;
};

TEST(RuntimeEnd, EndsFromOneOfItsOwnJobsWithoutWaitingForIt) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "workers");
    auto ended = std::make_shared<std::promise<void>>();
    auto runtime_ended = ended->get_future();
    Door door;
    auto owner = std::make_shared<RuntimeOwner>(ended);
    // The job holds the last share of the runtime's owner: the runtime ends
    // on the job's own thread, which its grace of an hour must not wait for.
    auto job = [keep = owner, d = door.door] { d.wait(); };
    if (blocking)
      ASSERT_TRUE(owner->runtime.spawn_blocking(std::move(job)));
    else
      ASSERT_TRUE(owner->runtime.spawn(std::move(job)));
    owner.reset();
    door.open();
    EXPECT_EQ(runtime_ended.wait_for(60s), std::future_status::ready);
  }
}

TEST(RuntimeEnd, DropsTheJobsThatHaveNotStarted) {
  Door door;
  std::latch busy(4);
  auto runtime = std::make_unique<TaskRuntime>(std::make_shared<SystemClock>(), 10ms);
  // The four workers are all busy: the fifth job waits in the queue.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(runtime->spawn([&busy, d = door.door] {
      busy.count_down();
      d.wait();
    }));
  busy.wait();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  ASSERT_TRUE(runtime->spawn([ran, c = std::move(capture)] { *ran = true; }));
  runtime.reset();
  // Dropped, with its captures: it can never run.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(*ran);
  door.open();
}

// A job that throws (one waiting on a blocking job that an ending runtime
// dropped gets a broken promise) is reported, and its thread goes on.
TEST(RuntimeEnd, AJobThatThrowsIsReportedAndItsThreadGoesOn) {
  std::promise<void> after;
  auto ran = after.get_future();
  ThreadPool pool("one-thread", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("broken promise"); }));
  ASSERT_TRUE(pool.submit([&after] { after.set_value(); }));
  ran.wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "one-thread: a job failed: broken promise\n");
}

TEST(RuntimeEnd, AStoppedPoolTakesNoJobs) {
  ThreadPool pool("stopped", 1);
  pool.stop();
  auto refused = pool.submit([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the runtime is shutting down");
}

// Made and dropped many times with jobs in flight, one of which outlasts
// its runtime each time; the sanitizer builds check every thread's accesses.
TEST(RuntimeEnd, MadeAndDroppedManyTimesWithJobsInFlight) {
  Door door;
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<void>> outlasting;
  for (int round = 0; round < 200; ++round) {
    TaskRuntime runtime(std::make_shared<SystemClock>(), 1ms);
    for (int i = 0; i < 3; ++i) {
      (void)runtime.spawn([ran] { ++*ran; });
      (void)runtime.spawn_blocking([ran] { ++*ran; });
    }
    auto job = runtime.spawn_blocking([d = door.door] { d.wait(); });
    ASSERT_TRUE(job);
    outlasting.push_back(std::move(*job));
  }
  door.open();
  for (auto& job : outlasting) job.wait();
  EXPECT_GT(*ran, 0);
}

// A static object whose destructor would show on standard error.
struct Noisy {
  ~Noisy() {
    static const char text[] = "destructor ran";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
  }
};

TEST(EndProcess, FlushesOutputAndRunsNoDestructorUnderBusyThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static Noisy noisy;
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("flushed", stderr);
        std::thread([] {
          for (;;) std::this_thread::sleep_for(1h);
        }).detach();
        end_process(7);
      },
      testing::ExitedWithCode(7), "^flushed$");
}

}  // namespace
}  // namespace platform
