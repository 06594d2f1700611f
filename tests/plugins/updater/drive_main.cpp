// Runs one update cycle's check and install the way the program does, for
// tests that need it in a process of its own (as another user):
//   updater_drive ENDPOINT CA_FILE PUBKEY EXECUTABLE PKEXEC
// As in the program, the cycle runs on a thread of its own and the main
// thread runs a task loop, which the updater uses to start pkexec.
// Prints "installed", "no update" or the failure (and how many tasks the
// main loop ran); exits 0 only when installed.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/plugins/updater.hpp"

namespace {

class MainLoop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ready_.notify_one();
  }
  // Runs posted tasks until quit() is posted; returns how many ran.
  int run() {
    int ran = 0;
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return ran;
      task();
      ++ran;
    }
  }
  void quit() { post({}); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

std::string cycle(const platform::plugins::Updater& updater) {
  auto found = updater.check();
  if (!found) return found.error().message;
  if (!*found) return "no update";
  auto installed = updater.download_and_install(**found);
  return installed ? "installed" : installed.error().message;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace platform::plugins;
  if (argc != 6) {
    std::fprintf(stderr, "usage: updater_drive ENDPOINT CA_FILE PUBKEY EXECUTABLE PKEXEC\n");
    return 2;
  }
  MainLoop loop;
  UpdaterSettings settings{{argv[1]}, argv[3], ""};
  UpdaterOptions options;
  options.ca_file = argv[2];
  options.executable = argv[4];
  options.pkexec = argv[5];
  options.on_main_thread = [&loop](std::function<void()> task) { loop.post(std::move(task)); };
  platform::PackageDetails package{"Quillmere", *platform::SemVer::parse("0.1.2"), "Quillmere", "",
                                   "quillmere-desktop"};
  Updater updater(settings, options, package);
  std::string outcome;
  std::thread worker([&] {
    outcome = cycle(updater);
    loop.quit();
  });
  int ran = loop.run();
  worker.join();
  std::printf("%s\nmain-thread tasks: %d\n", outcome.c_str(), ran);
  return outcome == "installed" ? 0 : 1;
}
