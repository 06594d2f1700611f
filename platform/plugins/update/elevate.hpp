// Installing with administrator rights: pkexec runs the install helper
// shipped in the program folder, which checks the package again and
// exchanges the folders as root. The system asks the user's authorisation
// through the desktop's authentication agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

struct ElevatedInstall {
  std::filesystem::path pkexec;     // absolute
  std::filesystem::path helper;     // absolute, in the installed folder
  std::filesystem::path installed;  // the folder to replace
  std::string version;              // as the manifest wrote it
  std::string signature;            // the signature text
};

// A started helper: its process and the socket that is its standard input,
// output and error.
struct ElevatedRun {
  pid_t pid = -1;
  int socket = -1;
};

// Starts pkexec without waiting for it (callable on the main thread: it
// never blocks on the authorisation).
Result<ElevatedRun> start_elevated_install(const ElevatedInstall& install);

// Hands the package to the started helper and waits for it to end; succeeds
// when the helper installed the update. A refused or cancelled
// authorisation fails with pkexec's words.
Result<> finish_elevated_install(ElevatedRun run, std::span<const unsigned char> package);

}  // namespace platform::plugins::update
