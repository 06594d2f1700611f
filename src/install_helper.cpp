// quillmere-install-helper: installs an update of the program with
// administrator rights. The program runs it through pkexec when its user
// may not replace the installed folder; it trusts only the update key built
// into it (see platform/plugins/update/install_helper.hpp).
#include <cstdio>
#include <string>
#include <vector>

#include "config/embedded.hpp"
#include "config/version.hpp"
#include "platform/core/this_process.hpp"
#include "platform/plugins/update/install.hpp"
#include "platform/plugins/update/install_helper.hpp"

int main(int argc, char** argv) {
  namespace update = platform::plugins::update;
  auto self = platform::running_executable();
  if (!self) {
    std::fprintf(stderr, "quillmere-install-helper: %s\n", self.error().message.c_str());
    return 1;
  }
  update::HelperContext context{quillmere::config::embedded::updater_pubkey(), *self, "quillmere",
                                quillmere::config::kProductVersion};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto done = update::run_install_helper(context, args, 0);
  if (!done) {
    std::fprintf(stderr, "quillmere-install-helper: %s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
