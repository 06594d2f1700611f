/*
 * Reads what the process was started with from /proc/self and the C environment, and ends the
 * process without exit-time cleanup.
 */
#include "platform/core/this_process.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace platform {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The file is read whole; arguments are separated by NUL bytes, and an unreadable file gives no
  // arguments.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // A trailing NUL ends the loop without adding an empty argument, while an empty argument in the
  // middle ("a\0\0b\0") is kept.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::vector<std::string> launch_arguments() {
  std::vector<std::string> args = process_arguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return exe;
}

std::optional<std::string> process_env(std::string_view name) {
  // The copy supplies the terminating NUL that a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void end_process(int code) {
  // Not fflush(nullptr): that also takes stdin's lock, which a thread
  // blocked reading stdin holds.
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, so only the two streams flushed above
  // reach their output.
  _exit(code);
}

}  // namespace platform
