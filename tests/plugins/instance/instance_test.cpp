// Single instance through the real socket, with real processes: the first
// launch listens, later ones hand over and end with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/core/json.hpp"
#include "platform/plugins/instance/instance_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::instance {
namespace {

namespace fs = std::filesystem;

using quillmere::testing::TempDir;

// Starts the probe; returns its pid once it reports being the primary.
pid_t start_primary(const fs::path& dir, const fs::path& out) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::execl(INSTANCE_PROBE, INSTANCE_PROBE, dir.c_str(), out.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[16] = {};
  ssize_t n = ::read(pipe_fds[0], buf, 8);
  ::close(pipe_fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "primary\n");
  return pid;
}

int run_probe(const fs::path& dir, const fs::path& out, std::vector<std::string> args,
              const char* cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(INSTANCE_PROBE), const_cast<char*>(dir.c_str()),
                            const_cast<char*>(out.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(INSTANCE_PROBE, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::vector<Json> read_lines(const fs::path& file, std::size_t want) {
  std::vector<Json> lines;
  for (int tries = 0; tries < 500 && lines.size() < want; ++tries) {
    lines.clear();
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) lines.push_back(Json::parse(line));
    if (lines.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

TEST(SingleInstance, SecondLaunchHandsOverAndEndsWithZero) {
  TempDir dir;
  fs::path out = dir.path() / "launches.jsonl";
  pid_t primary = start_primary(dir.path(), out);
  EXPECT_EQ(run_probe(dir.path(), out, {"quillmere://auth?code=1&state=2", "a b", ""}, "/tmp"), 0);
  EXPECT_EQ(run_probe(dir.path(), out, {}, "/"), 0);
  auto lines = read_lines(out, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["cwd"], "/tmp");
  EXPECT_EQ(lines[0]["args"], (Json{"quillmere://auth?code=1&state=2", "a b", ""}));
  EXPECT_EQ(lines[1]["cwd"], "/");
  EXPECT_EQ(lines[1]["args"], Json::array());
  stop(primary);
}

TEST(SingleInstance, StaleSocketOfAnEndedInstanceIsTakenOver) {
  TempDir dir;
  // A socket file nobody listens on, as a crashed instance leaves it.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir.path() / "instance.sock").string();
    std::strcpy(addr.sun_path, p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  fs::path out = dir.path() / "launches.jsonl";
  pid_t primary = start_primary(dir.path(), out);
  EXPECT_EQ(run_probe(dir.path(), out, {"x"}, "/"), 0);
  EXPECT_EQ(read_lines(out, 1).size(), 1u);
  stop(primary);
}

TEST(SingleInstance, MalformedMessagesAndOtherUsersAreDropped) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);  // lets another user reach the socket to be refused there
  fs::path out = dir.path() / "launches.jsonl";
  pid_t primary = start_primary(dir.path(), out);
  ::chmod((dir.path() / "instance.sock").c_str(), 0666);
  auto send_raw = [&](const std::string& bytes, uid_t as_user) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (as_user != ::getuid() && ::setuid(as_user) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (dir.path() / "instance.sock").c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      char reply[2];
      ::_exit(::read(fd, reply, 2) == 2 ? 0 : 5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  };
  EXPECT_EQ(send_raw(std::string("\x05\x00\x00\x00nope!", 9), ::getuid()), 5);
  EXPECT_EQ(send_raw(std::string("\xff\xff\xff\xff", 4), ::getuid()), 5);
  if (::getuid() == 0) {
    SecondLaunch launch{{"from-nobody"}, "/"};
    int rc = send_raw(encode_launch(launch), 65534);
    EXPECT_NE(rc, 0) << "another user's launch was taken";
  }
  EXPECT_EQ(run_probe(dir.path(), out, {"good"}, "/"), 0);
  auto lines = read_lines(out, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["args"], (Json{"good"}));
  stop(primary);
}

TEST(SingleInstance, FolderMustBePrivate) {
  TempDir dir;
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return dir.path().string();
    return std::nullopt;
  };
  auto made = instance_dir(env, "com.example.app");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, dir.path() / "com.example.app");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0755);
  EXPECT_FALSE(instance_dir(env, "com.example.app"));
  fs::create_symlink("/tmp", dir.path() / "linked");
  EXPECT_FALSE(instance_dir(env, "linked"));
}

TEST(SingleInstance, MessageFormatRoundTrips) {
  SecondLaunch launch{{"quillmere://x", "\xC3\xA9", ""}, "/home/u"};
  auto decoded = decode_launch(encode_launch(launch));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->arguments, launch.arguments);
  EXPECT_EQ(decoded->working_directory, "/home/u");
  for (std::string bad :
       {std::string(""), std::string("\x02\x00\x00\x00{}", 6), std::string("\x02\x00\x00\x00[]", 6),
        std::string("\x10\x00\x00\x00{}", 6)}) {
    EXPECT_FALSE(decode_launch(bad));
  }
}

}  // namespace
}  // namespace platform::instance
