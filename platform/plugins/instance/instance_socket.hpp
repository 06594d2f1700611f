// One running instance per user and program, through a Unix socket in a
// folder only the user can reach. The first launch listens; a later launch
// hands its arguments, working directory and activation token to it and
// ends. A later launch never becomes a second instance while one runs: it
// hands over or fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/core/error.hpp"
#include "platform/plugins/instance/instance_dir.hpp"
#include "platform/plugins/instance/instance_message.hpp"

namespace platform::instance {

// How long a later launch waits for its turn and for the running instance
// to take its launch (a connection dropped before the answer is tried again
// until then), and how long the running instance gives one client to
// deliver its message.
struct Limits {
  std::chrono::milliseconds hand_over{10000};
  std::chrono::milliseconds per_client{2000};
};

// The listening side, kept by the first launch. Its listener thread serves
// every client at once, each for at most `per_client`.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  friend Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path&,
                                                       const SecondLaunch&,
                                                       std::function<void(SecondLaunch)>, Limits);
  InstanceServer(int listen_fd, int folder_fd, std::function<void(SecondLaunch)> on_launch,
                 Limits limits);
  void serve();
  int listen_fd_;
  int wake_fd_[2] = {-1, -1};
  int folder_fd_;
  std::function<void(SecondLaunch)> on_launch_;
  Limits limits_;
  std::thread listener_;
};

// Takes the lock in `dir`, then either hands `self` to the running instance
// (the result is then empty: this launch should end) or, when nobody listens
// on the socket, becomes the running instance, whose listener thread calls
// `on_launch` for each later launch. A running instance that does not take
// the launch in time, a launch too large for the message, or a lock held too
// long are failures, never a reason to become a second instance.
Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path& dir,
                                              const SecondLaunch& self,
                                              std::function<void(SecondLaunch)> on_launch,
                                              Limits limits = {});

// Hands `self` to the running instance in `dir` when one listens there:
// true when it took the launch (this launch should end), false when nobody
// listens. Claims nothing, so a later launch can try this before anything
// else and leave the rest to `claim`.
Result<bool> hand_over_if_running(const std::filesystem::path& dir, const SecondLaunch& self,
                                  Limits limits = {});

}  // namespace platform::instance
