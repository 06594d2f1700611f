// Runs one update cycle's check and install the way the program does, for
// tests that need it in a process of its own (as another user):
//   updater_drive ENDPOINT CA_FILE PUBKEY EXECUTABLE PKEXEC
// Prints "installed", "no update" or the failure; exits 0 only when installed.
#include <cstdio>

#include "platform/plugins/updater.hpp"

int main(int argc, char** argv) {
  using namespace platform::plugins;
  if (argc != 6) {
    std::fprintf(stderr, "usage: updater_drive ENDPOINT CA_FILE PUBKEY EXECUTABLE PKEXEC\n");
    return 2;
  }
  UpdaterSettings settings{{argv[1]}, argv[3], ""};
  UpdaterOptions options;
  options.ca_file = argv[2];
  options.executable = argv[4];
  options.pkexec = argv[5];
  Updater updater(settings, options, *platform::SemVer::parse("0.1.2"));
  auto found = updater.check();
  if (!found) {
    std::printf("%s\n", found.error().message.c_str());
    return 1;
  }
  if (!*found) {
    std::printf("no update\n");
    return 1;
  }
  auto installed = updater.download_and_install(**found);
  std::printf("%s\n", installed ? "installed" : installed.error().message.c_str());
  return installed ? 0 : 1;
}
