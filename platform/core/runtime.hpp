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

// A fixed set of threads running queued jobs in order of arrival.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Queues a job; fails when no thread could be started for it.
  Result<> submit(std::function<void()> job);

 private:
  void worker();
  std::string name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());
  // Runs a task on a worker thread; the caller keeps no handle.
  Result<> spawn(std::function<void()> task);
  // Runs a blocking job on the blocking pool; its result can be awaited.
  template <class Fn>
  Result<std::future<std::invoke_result_t<Fn>>> spawn_blocking(Fn fn) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Fn>()>>(std::move(fn));
    auto future = task->get_future();
    auto submitted = blocking_.submit([task] { (*task)(); });
    if (!submitted) return std::unexpected(submitted.error());
    return future;
  }
  Clock& clock() { return *clock_; }

 private:
  std::shared_ptr<Clock> clock_;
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
