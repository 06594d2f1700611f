// A program that claims the single instance of a folder: the first launch
// prints "primary" and records every launch handed to it, one JSON line
// each, in the output file; later launches hand over their arguments and
// end with status 0.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/core/json.hpp"
#include "platform/plugins/instance/instance_socket.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::instance::SecondLaunch self;
  char cwd[PATH_MAX];
  self.working_directory = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  for (int i = 3; i < argc; ++i) self.arguments.emplace_back(argv[i]);
  std::string out_file = argv[2];
  std::mutex mutex;
  auto server = platform::instance::claim(argv[1], self, [&](platform::instance::SecondLaunch l) {
    std::lock_guard lock(mutex);
    platform::Json line{{"cwd", l.working_directory}, {"args", l.arguments}};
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
