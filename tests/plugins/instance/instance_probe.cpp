// A program that claims the single instance of a folder (or, when the folder
// is given as "-", of the folder its environment gives the identifier
// "com.example.instance-probe"): the first launch prints "primary" and
// records every launch handed to it, one JSON line each, in the output file;
// later launches hand over their arguments (and the activation token of
// their environment) and end with status 0, or print why they could not and
// end with status 1.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/core/json.hpp"
#include "platform/plugins/instance/instance_socket.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  platform::instance::SecondLaunch self = platform::instance::this_launch(env);
  self.arguments.erase(self.arguments.begin(), self.arguments.begin() + 2);
  std::filesystem::path dir = argv[1];
  if (dir == "-") {
    auto found = platform::instance::instance_dir(env, "com.example.instance-probe");
    if (!found) {
      std::fprintf(stderr, "%s\n", found.error().message.c_str());
      return 1;
    }
    dir = *found;
  }
  std::string out_file = argv[2];
  std::mutex mutex;
  auto server = platform::instance::claim(dir, self, [&](platform::instance::SecondLaunch l) {
    std::lock_guard lock(mutex);
    platform::Json line{{"cwd", l.working_directory}, {"args", l.arguments}};
    if (!l.activation_token.empty()) line["token"] = l.activation_token;
    std::ofstream(out_file, std::ios::app) << line.dump() << "\n";
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  if (!*server) return 0;  // handed over
  std::printf("primary\n");
  std::fflush(stdout);
  // Runs until stopped.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig;
  sigwait(&set, &sig);
  return 0;
}
