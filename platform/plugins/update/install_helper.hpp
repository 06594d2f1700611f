// The privileged install helper's work. It runs as root (through pkexec) on
// the word of an unprivileged program, so it trusts nothing it is handed:
// the folder must be its own installed folder, and the package must carry a
// valid signature by the key built into the helper, made for the version it
// is told, that version must be newer than the helper's own, and the package
// must bring a helper along, before anything is unpacked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

struct HelperContext {
  std::string_view pubkey;               // built into the helper
  std::filesystem::path own_executable;  // the helper itself, resolved
  std::string_view program;              // the program's file name
  std::string_view own_version;          // the installed release's, built in
  // Reads at most one byte more than this from the input.
  std::size_t max_package_bytes = 512u * 1024 * 1024;
};

// `args` are: the installed folder, the version as the manifest wrote it and
// the signature text; the package is read from `input` to its end. Checks
// everything, then installs as install_package does.
Result<> run_install_helper(const HelperContext& context, std::span<const std::string> args,
                            int input);

}  // namespace platform::plugins::update
