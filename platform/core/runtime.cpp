#include "platform/core/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace platform {

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + elapsed_;
}

void VirtualClock::sleep_for(Duration d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
  sleeps_.push_back(d);
}

std::vector<Clock::Duration> VirtualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + elapsed_;
}

void ManualClock::sleep_for(Duration d) {
  std::unique_lock lock(mutex_);
  sleeps_.push_back(d);
  Duration deadline = elapsed_ + d;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  elapsed_ += d;
  changed_.notify_all();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

std::vector<Clock::Duration> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

// Everything the pool's threads touch. Each thread holds a share, so a
// thread that outlives the pool still finds it.
struct ThreadPool::State {
  std::string name;
  std::size_t max_threads = 0;
  std::mutex mutex;
  // Signalled when a job is queued or the pool stops.
  std::condition_variable ready;
  // Signalled when a thread leaves.
  std::condition_variable left;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  // Threads started and not yet left, and the ids of those that left.
  std::size_t alive = 0;
  std::vector<std::thread::id> gone;
  std::size_t idle = 0;
  bool stopping = false;
  bool finished = false;
};

namespace {

// Runs one job. Nobody holds a handle to a detached job, so what it throws
// is reported here and the thread goes on: a job that fails while the
// program ends (waiting on a job that was dropped) must not end the process.
void run_job(std::function<void()>& job, const std::string& pool) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: a job failed: %s\n", pool.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: a job failed\n", pool.c_str());
  }
}

void run_worker(const std::shared_ptr<ThreadPool::State>& state) {
  std::string short_name = state->name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->ready.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (state->stopping) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    run_job(job, state->name);
    // The job's captures end here, outside the lock: they may hold the
    // last share of whatever owns this pool.
    job = nullptr;
    lock.lock();
  }
  --state->alive;
  state->gone.push_back(std::this_thread::get_id());
  state->left.notify_all();
}

bool is_pool_thread(const std::vector<std::thread>& threads) {
  auto self = std::this_thread::get_id();
  for (const auto& t : threads)
    if (t.get_id() == self) return true;
  return false;
}

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t threads,
                       std::chrono::steady_clock::duration grace)
    : state_(std::make_shared<State>()), grace_(grace) {
  state_->name = std::move(name);
  state_->max_threads = threads;
}

ThreadPool::~ThreadPool() {
  finish(std::chrono::steady_clock::now() + grace_);
}

Result<> ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return fail("the runtime is shutting down");
  state_->jobs.push_back(std::move(job));
  // Every queued job needs a thread of its own: idle threads take one each.
  if (state_->jobs.size() > state_->idle && state_->threads.size() < state_->max_threads) {
    try {
      state_->threads.emplace_back([state = state_] { run_worker(state); });
      ++state_->alive;
    } catch (const std::system_error& e) {
      auto dropped = std::move(state_->jobs.back());
      state_->jobs.pop_back();
      lock.unlock();
      return fail(std::string("OS can't spawn worker thread: ") + e.what());
    }
  }
  lock.unlock();
  state_->ready.notify_one();
  return {};
}

void ThreadPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->ready.notify_all();
  // Dropped jobs end outside the lock; their captures may own anything.
  dropped.clear();
}

void ThreadPool::finish(std::chrono::steady_clock::time_point deadline) {
  stop();
  std::vector<std::thread> threads;
  std::vector<std::thread::id> gone;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) return;
    state_->finished = true;
    std::size_t self = is_pool_thread(state_->threads) ? 1 : 0;
    state_->left.wait_until(lock, deadline, [&] { return state_->alive == self; });
    threads.swap(state_->threads);
    gone = state_->gone;
  }
  for (auto& t : threads) {
    bool has_left = std::find(gone.begin(), gone.end(), t.get_id()) != gone.end();
    if (has_left)
      t.join();
    else
      t.detach();
  }
}

TaskRuntime::TaskRuntime(std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration grace)
    : clock_(std::move(clock)),
      grace_(grace),
      workers_("runtime-worker", 4, grace),
      blocking_("runtime-blocking", 512, grace) {}

TaskRuntime::~TaskRuntime() {
  workers_.stop();
  blocking_.stop();
  auto deadline = std::chrono::steady_clock::now() + grace_;
  blocking_.finish(deadline);
  workers_.finish(deadline);
}

Result<> TaskRuntime::spawn(std::function<void()> task) {
  return workers_.submit(std::move(task));
}

NativeThread::~NativeThread() {
  if (joinable_) pthread_detach(id_);
}

void NativeThread::join() {
  if (!joinable_) return;
  pthread_join(id_, nullptr);
  joinable_ = false;
}

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

Result<NativeThread> start_native_thread(const std::string& name, std::size_t stack_size,
                                         std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t id{};
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  if (rc == 0) rc = pthread_create(&id, &attr, thread_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return fail(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  start.release();
  return NativeThread(id);
}

}  // namespace platform
