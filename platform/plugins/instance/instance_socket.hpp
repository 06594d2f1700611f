// One running instance per user and program, through a Unix socket in a
// folder only the user can reach. The first launch listens; a later launch
// hands its arguments and working directory to it and ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/paths.hpp"

namespace platform::instance {

struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
};

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR/<id>, or
// /tmp/<id>-<uid> when there is no runtime folder. Created 0700; refused
// when it is not a folder owned by this user with no access for others.
Result<std::filesystem::path> instance_dir(const EnvLookup& env, const std::string& identifier);

// The listening side, kept by the first launch.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

 private:
  friend Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path&,
                                                       const SecondLaunch&,
                                                       std::function<void(SecondLaunch)>);
  InstanceServer(int listen_fd, std::filesystem::path socket_path,
                 std::function<void(SecondLaunch)> on_launch);
  void serve();
  int listen_fd_;
  int wake_fd_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_launch_;
  std::thread listener_;
};

// Takes the lock in `dir`, then either hands `self` to a running instance
// (the result is then empty: this launch should end) or becomes the running
// instance, whose listener thread calls `on_launch` for each later launch.
Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path& dir,
                                              const SecondLaunch& self,
                                              std::function<void(SecondLaunch)> on_launch);

// This process's command line as it was started (/proc/self/cmdline),
// program name first.
std::vector<std::string> process_arguments();

// This process as a launch to hand over: its arguments without the program
// name, and its working directory.
SecondLaunch this_launch();

// The message format on the socket: a 4-byte little-endian length and a
// JSON object {"cwd": text, "args": [text...]}.
std::string encode_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_launch(std::string_view message);

}  // namespace platform::instance
