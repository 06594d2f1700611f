// Threads for work off the main thread: detached tasks on worker threads, a
// blocking pool whose jobs can be awaited, named threads with a chosen stack
// size, and a clock whose waits tests can make instant.
#pragma once

#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.hpp"

namespace platform {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks the calling thread for `d` (a virtual clock returns at once).
  virtual void sleep_for(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

// A clock for tests: sleeping moves its time forward without waiting and
// records each wait.
class VirtualClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleep_for(Duration d) override;
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

// A clock for tests that moves only when told: sleepers block until
// advance() carries the time past their deadline.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override;
  void sleep_for(Duration d) override;
  void advance(Duration d);
  // Waits (in real time, up to `timeout`) until `count` threads sleep.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const;
  // Every requested sleep, in the order they began.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Duration elapsed_{};
  std::size_t sleepers_ = 0;
  std::vector<Duration> sleeps_;
};

// How long an ending runtime waits for jobs that are already running.
inline constexpr std::chrono::seconds kShutdownGrace{2};

// A fixed set of threads running queued jobs in order of arrival.
//
// Ending a pool: the jobs not yet started are dropped, idle threads leave,
// and the pool waits up to its grace period for the jobs that are running.
// A job still running after that (one blocked for hours, or on a peer that
// never answers) is left to end on its own thread: the threads share the
// pool's state, so nothing they touch is freed under them. A pool ended from
// one of its own jobs never waits for that job.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t threads,
             std::chrono::steady_clock::duration grace = kShutdownGrace);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Queues a job; fails when no thread could be started for it, or when the
  // pool is ending.
  Result<> submit(std::function<void()> job);
  // Takes no more jobs, drops the queued ones and wakes the idle threads.
  void stop();
  // Stops, then waits until `deadline` for the running jobs; threads that
  // have left are joined, the others detached. Later calls do nothing.
  void finish(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::chrono::steady_clock::duration grace_;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                       std::chrono::steady_clock::duration grace = kShutdownGrace);
  // Ends both pools with one deadline: the whole wait is at most `grace`.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Runs a task on a worker thread; the caller keeps no handle.
  Result<> spawn(std::function<void()> task);
  // Runs a blocking job on the blocking pool; its result can be awaited.
  // A job dropped before it starts leaves its future with a broken promise.
  template <class Fn>
  Result<std::future<std::invoke_result_t<Fn>>> spawn_blocking(Fn fn) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Fn>()>>(std::move(fn));
    auto future = task->get_future();
    auto submitted = blocking_.submit([task] { (*task)(); });
    if (!submitted) return std::unexpected(submitted.error());
    return future;
  }
  Clock& clock() { return *clock_; }
  // The clock as a share, for threads that may outlive the runtime.
  std::shared_ptr<Clock> shared_clock() const { return clock_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::duration grace_;
  ThreadPool workers_;
  ThreadPool blocking_;
};

// An operating-system thread started with a name and a stack size of its
// own; joined (or detached) once.
class NativeThread {
 public:
  explicit NativeThread(pthread_t id) : id_(id) {}
  NativeThread(NativeThread&& other) noexcept : id_(other.id_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  NativeThread& operator=(NativeThread&&) = delete;
  ~NativeThread();
  void join();

 private:
  pthread_t id_;
  bool joinable_ = true;
};

// Starts a thread named `name` (at most 15 bytes are kept) with a stack of
// `stack_size` bytes running `body`; fails with the operating system's
// error text when the thread cannot be created.
Result<NativeThread> start_native_thread(const std::string& name, std::size_t stack_size,
                                         std::function<void()> body);

// A started thread whose body returns a value.
template <class T>
class NamedThread {
 public:
  NamedThread(NativeThread thread, std::future<T> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  // Waits for the thread: the body's value, or an error when the body threw.
  Result<T> join() {
    thread_.join();
    try {
      return result_.get();
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("the thread failed");
    }
  }

 private:
  NativeThread thread_;
  std::future<T> result_;
};

template <class Fn>
Result<NamedThread<std::invoke_result_t<Fn>>> spawn_named_thread(const std::string& name,
                                                                 std::size_t stack_size, Fn body) {
  using T = std::invoke_result_t<Fn>;
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(body));
  auto future = task->get_future();
  auto thread = start_native_thread(name, stack_size, [task] { (*task)(); });
  if (!thread) return std::unexpected(thread.error());
  return NamedThread<T>(std::move(*thread), std::move(future));
}

}  // namespace platform
