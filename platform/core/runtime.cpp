#include "platform/core/runtime.hpp"

#include <cstring>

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

ThreadPool::ThreadPool(std::string name, std::size_t threads)
    : name_(std::move(name)), max_threads_(threads) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Workers may be blocked in jobs that never end (a wait of hours); they
  // are detached so that the process can end without waiting for them.
  for (auto& t : threads_) t.detach();
}

Result<> ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own: idle threads take one each.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error& e) {
      jobs_.pop_back();
      return fail(std::string("OS can't spawn worker thread: ") + e.what());
    }
  }
  lock.unlock();
  ready_.notify_one();
  return {};
}

void ThreadPool::worker() {
  std::string short_name = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

TaskRuntime::TaskRuntime(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), workers_("runtime-worker", 4), blocking_("runtime-blocking", 512) {}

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
