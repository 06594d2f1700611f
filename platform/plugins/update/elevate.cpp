/*
 * Runs the install helper under pkexec in two steps. `start_elevated_install` spawns it with one
 * end of a socket pair as its standard streams and returns at once. `finish_elevated_install`
 * later streams the package into that socket, collects the reply, reaps the process and turns its
 * exit status into the result. The returned run must be passed to `finish_elevated_install`, which
 * is where the socket is closed and the process waited for.
 */
#include "platform/plugins/update/elevate.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace platform::plugins::update {
namespace {

// What the helper and pkexec print is kept for the error, up to this size.
constexpr std::size_t kMaxOutput = 4096;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

}  // namespace

Result<ElevatedRun> start_elevated_install(const ElevatedInstall& install) {
  if (!install.pkexec.is_absolute() || !install.helper.is_absolute())
    return fail("pkexec and the install helper need absolute paths");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail("cannot start the administrator install: " + errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets fds[1] as stdin, stdout and stderr; both originals are close-on-exec, so the
  // helper keeps only these three copies.
  for (int target : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, fds[1], target);
  std::vector<std::string> argv{install.pkexec.string(), install.helper.string(),
                                install.installed.string(), install.version, install.signature};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return fail("cannot run " + install.pkexec.string() + ": " + errno_text(err));
  }
  return ElevatedRun{pid, fds[0]};
}

Result<> finish_elevated_install(ElevatedRun run, std::span<const unsigned char> package) {
  // The helper reads the whole package before it answers; a helper that
  // ends early (refused authorisation) simply stops the sending.
  std::size_t sent = 0;
  while (sent < package.size()) {
    ssize_t n = ::send(run.socket, package.data() + sent, package.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send error such as a closed peer (MSG_NOSIGNAL keeps it from raising SIGPIPE) ends the
    // sending; the exit status then decides the result.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(run.socket, SHUT_WR);
  std::string output;
  char buffer[1024];
  while (true) {
    ssize_t n = ::recv(run.socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput)
      output.append(buffer, std::min(static_cast<std::size_t>(n), kMaxOutput - output.size()));
  }
  ::close(run.socket);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("lost the administrator install: " + errno_text(errno));
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Exit statuses 126 and 127 are reported as a refused authorisation, with the trimmed output
  // appended when there is any.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
    return fail("the administrator install was not authorised" +
                (output.empty() ? std::string() : ": " + output));
  return fail("the administrator install failed" +
              (output.empty() ? std::string() : ": " + output));
}

}  // namespace platform::plugins::update
