// What this process was started as: its command line, its executable and
// its environment. The one place the platform reads them from the system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform {

// The command line as it was started (/proc/self/cmdline), program name
// first.
std::vector<std::string> process_arguments();

// The same without the program name: the arguments the program was given.
std::vector<std::string> launch_arguments();

// The running executable (/proc/self/exe resolved).
Result<std::filesystem::path> running_executable();

// The environment variable `name`, if it is set.
std::optional<std::string> process_env(std::string_view name);

// Ends the process with `code` at once: standard output and error are
// flushed, and no static destructor or exit handler runs. Threads may still
// be working when the program ends (a runtime job waiting on a server, a
// listener); destructors of the libraries they use would run under them.
[[noreturn]] void end_process(int code);

}  // namespace platform
