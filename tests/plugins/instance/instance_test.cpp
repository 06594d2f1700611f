// Single instance through the real socket, with real processes: the first
// launch listens, later ones hand over and end with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "platform/core/json.hpp"
#include "platform/plugins/instance/instance_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::instance {
namespace {

namespace fs = std::filesystem;

using quillmere::testing::TempDir;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets (or, for no value, removes) environment variables; in a child
// between fork and exec.
void apply(const Env& env) {
  // A missing value removes the variable. Entries are applied in order, so a later entry for the
  // same name wins.
  for (const auto& [name, value] : env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Starts the probe; returns its pid once it reports being the primary.
pid_t start_primary(const fs::path& dir, const fs::path& out, const Env& env = {}) {
  // The pipe's write end becomes the child's standard output. The parent closes its own copy so
  // that the read sees end of file if the probe dies before printing.
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    apply(env);
    ::dup2(pipe_fds[1], 1);
    ::execl(INSTANCE_PROBE, INSTANCE_PROBE, dir.c_str(), out.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[16] = {};
  // Reads up to 8 bytes, exactly the length of "primary\n". This blocks until the probe has
  // claimed the socket, so the launches that follow find a listener.
  ssize_t n = ::read(pipe_fds[0], buf, 8);
  ::close(pipe_fds[0]);
  // The guard keeps a failed read, -1, from being used as a length.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "primary\n");
  return pid;
}

// One probe run: its exit status and what it wrote to standard error.
struct ProbeRun {
  // Stays -1 when the child did not exit normally.
  int status = -1;
  std::string error;
};

// The child sends its standard error into the pipe and changes to cwd, which the probe records as
// its working directory; it exits with 126 if that fails. It clears both activation variables
// before applying env, so no token reaches the probe from the test's own environment.
ProbeRun run_probe_full(const fs::path& dir, const fs::path& out, std::vector<std::string> args,
                        const char* cwd, const Env& env = {}) {
  int err_pipe[2];
  EXPECT_EQ(::pipe(err_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], 2);
    ::close(err_pipe[0]);
    if (::chdir(cwd) != 0) ::_exit(126);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    apply(env);
    // The probe takes the folder and the output file first and treats everything after them as the
    // arguments to hand over.
    std::vector<char*> argv{const_cast<char*>(INSTANCE_PROBE), const_cast<char*>(dir.c_str()),
                            const_cast<char*>(out.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(INSTANCE_PROBE, argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ProbeRun run;
  char buf[4096];
  // Standard error is read to end of file before waitpid, so a probe that writes a lot cannot
  // block on a full pipe while the parent waits.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) run.error.append(buf, n);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int run_probe(const fs::path& dir, const fs::path& out, std::vector<std::string> args,
              const char* cwd) {
  return run_probe_full(dir, out, std::move(args), cwd).status;
}

// SIGTERM ends the probe's sigwait; waitpid then reaps it.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The primary appends lines after each later launch has already ended. This polls, rereading the
// whole file up to 500 times at 10 ms, about 5 s in all. It returns whatever it found, so a
// shortfall fails the size check rather than hanging.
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
  // An argument with a space and an empty argument must arrive unchanged and in order, each launch
  // with its own working directory.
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
    // bind creates the socket file; closing without listen leaves a file on which nothing accepts.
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
  // Forks a raw client that may switch to another uid and waits for a 2-byte reply. Exit 0 means a
  // reply came. 3, 4 and 5 mean setuid, connect or the reply failed. A killed child maps to 100
  // plus its signal.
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
  // A malformed message must be closed without a reply.
  EXPECT_EQ(send_raw(std::string("\x05\x00\x00\x00nope!", 9), ::getuid()), 5);
  EXPECT_EQ(send_raw(std::string("\xff\xff\xff\xff", 4), ::getuid()), 5);
  // Only root can switch uid. The well-formed launch of a different uid must not be accepted.
  if (::getuid() == 0) {
    SecondLaunch launch{{"from-nobody"}, "/", ""};
    int rc = send_raw(encode_launch(launch), 65534);
    EXPECT_NE(rc, 0) << "another user's launch was taken";
  }
  // After the dropped messages the listener still takes a valid launch, and only that one is
  // recorded.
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
  // The folder is created as <runtime>/<id> with mode 0700.
  auto made = instance_dir(env, "com.example.app");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, dir.path() / "com.example.app");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(made->c_str(), 0755);
  // A folder that has been loosened is refused, not repaired, and an id whose path is a symlink is
  // refused too.
  EXPECT_FALSE(instance_dir(env, "com.example.app"));
  fs::create_symlink("/tmp", dir.path() / "linked");
  EXPECT_FALSE(instance_dir(env, "linked"));
}

TEST(SingleInstance, MessageFormatRoundTrips) {
  // The fields are arguments, working directory and activation token. The round trip must keep
  // non-ASCII bytes and an empty argument.
  SecondLaunch launch{{"quillmere://x", "\xC3\xA9", ""}, "/home/u", "token_TIME7"};
  auto decoded = decode_launch(encode_launch(launch));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->arguments, launch.arguments);
  EXPECT_EQ(decoded->working_directory, "/home/u");
  EXPECT_EQ(decoded->activation_token, "token_TIME7");
  // Each of these inputs must be rejected by decode_launch, never turned into a launch.
  for (std::string bad :
       {std::string(""), std::string("\x02\x00\x00\x00{}", 6), std::string("\x02\x00\x00\x00[]", 6),
        std::string("\x10\x00\x00\x00{}", 6),
        std::string("\x1f\x00\x00\x00{\"cwd\":\"/\",\"args\":[],\"token\":1}", 35)}) {
    EXPECT_FALSE(decode_launch(bad));
  }
}

// A client of the socket that connects and then sends `bytes` (perhaps
// nothing) and no more; -1 when it could not connect.
int hostile_client(const fs::path& socket_path, const std::string& bytes) {
  // Non-blocking, so a full listen queue makes connect fail with EAGAIN instead of blocking the
  // test.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  // A full queue is retried for a while: the listener takes clients as
  // fast as it can.
  for (int tries = 0; tries < 400; ++tries) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // The descriptor stays open and belongs to the caller, which closes it.
      return fd;
    }
    if (errno != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return -1;
}

TEST(SingleInstance, SlowAndIdleClientsDoNotHoldTheListener) {
  // The soft limit on open files is raised to the hard limit so that 500 client descriptors fit
  // alongside the test's own.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  struct Case {
    const char* name;
    int clients;
    std::string sends;
  };
  const Case cases[] = {
      {"idle connections", 500, ""},
      {"half a header", 100, std::string("\x10\x00", 2)},
      {"a header and part of the body", 100, std::string("\x40\x00\x00\x00{\"cwd\"", 10)},
      {"a header announcing too much", 100, std::string("\xff\xff\xff\x7f", 4)},
  };
  // Each case fills the listener with clients that send too little and must all be connected. A
  // real launch must still hand over while they stay open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path out = dir.path() / "launches.jsonl";
    pid_t primary = start_primary(dir.path(), out);
    std::vector<int> hostile;
    for (int i = 0; i < c.clients; ++i) {
      int fd = hostile_client(dir.path() / "instance.sock", c.sends);
      if (fd < 0) break;
      hostile.push_back(fd);
    }
    EXPECT_EQ(hostile.size(), static_cast<std::size_t>(c.clients)) << "the listener took no more";
    auto run = run_probe_full(dir.path(), out, {"after"}, "/");
    EXPECT_EQ(run.status, 0) << run.error;
    auto lines = read_lines(out, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["args"], (Json{"after"}));
    // The clients are closed only after the real launch has been checked.
    for (int fd : hostile) ::close(fd);
    stop(primary);
  }
}

TEST(SingleInstance, ArgumentsTooLargeToHandOverAreRefused) {
  TempDir dir;
  fs::path out = dir.path() / "launches.jsonl";
  pid_t primary = start_primary(dir.path(), out);
  // 1.2 MB in ten arguments (one argument may hold at most 128 kB).
  std::vector<std::string> big(10, std::string(120000, 'a'));
  auto run = run_probe_full(dir.path(), out, big, "/");
  EXPECT_EQ(run.status, 1);
  // The expected text is matched only up to the start of the size the refusal reports.
  EXPECT_NE(run.error.find("the arguments of this launch are too long to hand to the running "
                           "program (1200"),
            std::string::npos)
      << run.error;
  EXPECT_EQ(run.error.find("primary"), std::string::npos);
  // The running instance still takes launches, and took nothing of the big one.
  EXPECT_EQ(run_probe(dir.path(), out, {"small"}, "/"), 0);
  auto lines = read_lines(out, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["args"], (Json{"small"}));
  stop(primary);
}

TEST(SingleInstance, TheActivationTokenOfTheLaunchIsHandedOver) {
  TempDir dir;
  fs::path out = dir.path() / "launches.jsonl";
  pid_t primary = start_primary(dir.path(), out);
  // XDG_ACTIVATION_TOKEN is preferred over DESKTOP_STARTUP_ID. An empty token counts as none, and
  // the probe then writes no "token" key.
  const std::pair<Env, const char*> cases[] = {
      {{{"XDG_ACTIVATION_TOKEN", "wayland-token"}, {"DESKTOP_STARTUP_ID", "x11_TIME5"}},
       "wayland-token"},
      {{{"DESKTOP_STARTUP_ID", "browser-42_TIME123456"}}, "browser-42_TIME123456"},
      {{{"XDG_ACTIVATION_TOKEN", ""}}, nullptr},
      {{}, nullptr},
  };
  // Each launch ends before the next starts, so line i belongs to case i.
  for (const auto& [env, token] : cases)
    EXPECT_EQ(run_probe_full(dir.path(), out, {}, "/", env).status, 0);
  auto lines = read_lines(out, 4);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const char* token = cases[i].second;
    if (token != nullptr) {
      EXPECT_EQ(lines[i].value("token", ""), token);
    } else {
      EXPECT_FALSE(lines[i].contains("token")) << lines[i].dump();
    }
  }
  stop(primary);
}

TEST(SingleInstance, ARunningInstanceThatDoesNotTakeTheLaunchIsNotReplaced) {
  // Three kinds of running instance that never take the launch. In each, claim must fail within
  // its limits instead of taking over.
  enum class Stuck { accepts_nothing, queue_full, lock_held };
  const std::pair<Stuck, const char*> cases[] = {
      {Stuck::accepts_nothing, "did not take this launch within 0.3 s"},
      {Stuck::queue_full, "is busy and did not take this launch within 0.3 s"},
      {Stuck::lock_held, "held"},
  };
  for (const auto& [stuck, message] : cases) {
    SCOPED_TRACE(message);
    TempDir dir;
    fs::path socket_path = dir.path() / "instance.sock";
    // A running instance that listens but never serves.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0. With nothing ever accepted, the queue fills after very few connections.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    if (stuck == Stuck::queue_full) {
      // Non-blocking connects until one fails. The test requires that failure to be EAGAIN, a full
      // queue; 64 only caps the loop.
      for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      }
      ASSERT_EQ(errno, EAGAIN);
    }
    int lock = -1;
    if (stuck == Stuck::lock_held) {
      // flock locks belong to the open file description, so claim's own open of the lock file
      // conflicts with this one, even within the same process.
      lock = ::open((dir.path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }

    bool called = false;
    // The limits are set to 300 ms so that each case ends quickly. The handler must never be
    // called.
    auto claimed = claim(
        dir.path(), SecondLaunch{{"x"}, "/", ""}, [&](SecondLaunch) { called = true; },
        Limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    ASSERT_FALSE(claimed) << "the launch became a second instance";
    EXPECT_NE(claimed.error().message.find(message), std::string::npos) << claimed.error().message;
    // The running instance's socket is still there.
    EXPECT_TRUE(fs::is_socket(socket_path));
    for (int fd : fillers) ::close(fd);
    if (lock >= 0) ::close(lock);
    ::close(listener);
  }
}

TEST(SingleInstance, OnlyAPrivateFolderOfThisUserIsUsed) {
  // The pid in the id keeps parallel runs from sharing folders.
  const std::string id = "com.example.private-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    // Makes the folder XDG_RUNTIME_DIR names under `root`, or none.
    std::function<std::optional<fs::path>(const fs::path& root)> runtime;
    bool needs_root;
  };
  const Case cases[] = {
      {"no runtime folder", [](const fs::path&) { return std::optional<fs::path>(); }, false},
      {"a runtime folder open to others",
       [](const fs::path& root) {
         fs::create_directory(root / "rt");
         ::chmod((root / "rt").c_str(), 0777);
         return std::optional<fs::path>(root / "rt");
       },
       false},
      {"a runtime folder of another user",
       [](const fs::path& root) {
         fs::create_directory(root / "rt");
         ::chmod((root / "rt").c_str(), 0700);
         EXPECT_EQ(::chown((root / "rt").c_str(), 65534, 65534), 0);
         return std::optional<fs::path>(root / "rt");
       },
       true},
      {"a relative runtime folder",
       [](const fs::path&) { return std::optional<fs::path>("relative/run"); }, false},
  };
  // Where the old rule put the socket without a runtime folder: a shared
  // folder another user can take first.
  fs::path squatted = fs::temp_directory_path() / (id + "-" + std::to_string(::getuid()));
  fs::create_directory(squatted);
  ::chmod(squatted.c_str(), 0777);
  for (const auto& c : cases) {
    // Handing a folder to another uid needs root, so without root that case is skipped.
    if (c.needs_root && ::getuid() != 0) continue;
    SCOPED_TRACE(c.name);
    TempDir root;
    auto runtime = c.runtime(root.path());
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR" && runtime) return runtime->string();
      // Every unsuitable runtime folder falls back to <XDG_CACHE_HOME>/<id>/run.
      if (name == "XDG_CACHE_HOME") return (root.path() / "cache").string();
      return std::nullopt;
    };
    auto made = instance_dir(env, id);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, root.path() / "cache" / id / "run");
    struct stat st {};
    // lstat, so that a symlink in place of the folder would not pass the mode and owner checks.
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  fs::remove_all(squatted);

  // A private runtime folder is preferred; a folder of the program's own
  // that is not private is never used.
  TempDir root;
  // XDG_CACHE_HOME is unset here, so the fallback lies under HOME/.cache.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return root.path().string();
    if (name == "HOME") return (root.path() / "home").string();
    return std::nullopt;
  };
  auto made = instance_dir(env, id);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, root.path() / id);
  ::chmod(made->c_str(), 0750);
  made = instance_dir(env, id);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, root.path() / "home" / ".cache" / id / "run");
  fs::create_directories(root.path() / "elsewhere");
  // The run folder is still empty, so remove succeeds. Putting a symlink in its place must then be
  // refused.
  fs::remove(*made);
  fs::create_directory_symlink(root.path() / "elsewhere", *made);
  auto refused = instance_dir(env, id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("no private folder for the single-instance socket"),
            std::string::npos)
      << refused.error().message;
}

// Connects to the socket and closes again, as fast as it can, until told to
// stop: a local process that churns the listener.
class Churner {
 public:
  // Each thread copies addr and connects without blocking, then closes at once. made_ counts only
  // the connects that succeeded.
  Churner(const fs::path& socket_path, int threads) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, addr] {
        while (!stop_) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++made_;
          ::close(fd);
        }
      });
    }
  }
  // Stops and joins every thread, so the churning ends where the churner's scope ends.
  ~Churner() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long made() const { return made_; }

 private:
  // Atomic, because every worker thread reads it while the destructor writes it.
  std::atomic<bool> stop_{false};
  std::atomic<long> made_{0};
  std::vector<std::thread> threads_;
};

// Four threads churn the socket while eight launches run one after another. Each launch must exit
// 0, and the links must arrive in the order they were sent.
TEST(SingleInstance, LaunchesAreHandedOverWhileAnotherProcessChurnsTheSocket) {
  TempDir dir;
  fs::path out = dir.path() / "launches.jsonl";
  pid_t primary = start_primary(dir.path(), out);
  std::vector<std::string> sent;
  {
    Churner churner(dir.path() / "instance.sock", 4);
    for (int i = 0; i < 8; ++i) {
      sent.push_back("quillmere://auth?code=" + std::to_string(i));
      auto run = run_probe_full(dir.path(), out, {sent.back()}, "/");
      EXPECT_EQ(run.status, 0) << "launch " << i << ": " << run.error;
    }
    // More than 1000 successful connects shows that the socket really was churned during the
    // launches.
    EXPECT_GT(churner.made(), 1000) << "the socket was hardly churned";
  }
  auto lines = read_lines(out, sent.size());
  std::vector<std::string> got;
  for (const auto& line : lines) got.push_back(line["args"][0]);
  EXPECT_EQ(got, sent) << "a launch lost its link";
  stop(primary);
}

// A listener that drops the first `drops` connections unread and takes the
// next launch; what it took, or nothing.
std::optional<SecondLaunch> drop_then_take(int listener, int drops) {
  for (int i = 0;; ++i) {
    // Fails, giving nothing, once the listener is shut down.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (i < drops) {
      ::close(fd);
      continue;
    }
    // A 10-second receive bound, so a sender that stalls ends the wait instead of hanging the
    // test.
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string message(4, '\0');
    if (::recv(fd, message.data(), 4, MSG_WAITALL) != 4) return std::nullopt;
    // The 4-byte header gives the body's length; the buffer grows to hold both.
    message.resize(4 + announced_length(message));
    if (::recv(fd, message.data() + 4, message.size() - 4, MSG_WAITALL) !=
        static_cast<ssize_t>(message.size() - 4))
      return std::nullopt;
    (void)!::send(fd, "OK", 2, MSG_NOSIGNAL);
    ::close(fd);
    // The 2-byte reply is sent before decoding, so the launching side sees its hand-over accepted.
    return decode_launch(message);
  }
}

TEST(SingleInstance, ADroppedHandOverIsTriedAgainUntilTheLimit) {
  TempDir dir;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir.path() / "instance.sock").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::optional<SecondLaunch> taken;
  // The first three connections are dropped unread, so claim must try again at least four times.
  std::thread running([&] { taken = drop_then_take(listener, 3); });
  // A true result holding false means the launch was handed over; it did not become an instance of
  // its own.
  auto claimed = claim(
      dir.path(), SecondLaunch{{"quillmere://kept"}, "/", ""}, [](SecondLaunch) {},
      Limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(300)});
  ::shutdown(listener, SHUT_RDWR);  // ends a wait for a launch that gave up
  running.join();
  ::close(listener);
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_FALSE(*claimed) << "the launch became an instance of its own";
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->arguments, std::vector<std::string>{"quillmere://kept"});
}

// Where the probe's socket lies without a runtime folder.
fs::path cache_socket_path(const fs::path& home) {
  // The fallback path, used when no runtime folder is set.
  return home / ".cache" / "com.example.instance-probe" / "run" / "instance.sock";
}

TEST(SingleInstance, AnyHomeFolderPathWorks) {
  // A home folder whose socket path is far longer than a socket address
  // holds (108 bytes), with and without a runtime folder.
  TempDir root;
  // Two 60-character components, so the socket path under the cache folder exceeds sun_path.
  fs::path home = root.path() / std::string(60, 'h') / std::string(60, 'o');
  fs::create_directories(home);
  ASSERT_GT(cache_socket_path(home).native().size(), sizeof(sockaddr_un{}.sun_path));
  fs::path runtime = home / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  struct Case {
    const char* name;
    Env env;
    fs::path socket;
  };
  const Case cases[] = {
      {"no runtime folder",
       {{"HOME", home.string()},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt}},
       cache_socket_path(home)},
      {"a long runtime folder",
       {{"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"XDG_CACHE_HOME", std::nullopt}},
       runtime / "com.example.instance-probe" / "instance.sock"},
  };
  // The folder "-" makes the probe derive its folder from env. The is_socket check shows that the
  // socket exists at the expected long path.
  for (const auto& [name, env, socket] : cases) {
    SCOPED_TRACE(name);
    fs::path out = root.path() / (std::string(name) + ".jsonl");
    pid_t primary = start_primary("-", out, env);
    EXPECT_TRUE(fs::is_socket(socket)) << socket;
    auto run = run_probe_full("-", out, {"quillmere://long"}, "/", env);
    EXPECT_EQ(run.status, 0) << run.error;
    auto lines = read_lines(out, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["args"], (Json{"quillmere://long"}));
    stop(primary);
  }
}

TEST(SingleInstance, StartupIdTimestamps) {
  // The digits after _TIME must form a nonzero value that fits 32 bits. 4294967295 passes, while
  // 4294967296, 0, no digits and a trailing non-digit do not. A token with no marker gives
  // nothing.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"firefox-1234-host-_TIME5678", 5678},
      {"_TIME4294967295", 4294967295u},
      {"x_TIME4294967296", std::nullopt},
      {"x_TIME0", std::nullopt},
      {"x_TIME", std::nullopt},
      {"x_TIME12a", std::nullopt},
      {"wayland-token-without-time", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [token, time] : cases) EXPECT_EQ(startup_id_time(token), time) << token;
}

TEST(SingleInstance, AClientThatSaysTooLittleIsCutOffAfterItsLimit) {
  TempDir dir;
  // Claimed in-process. A true result holding true means this call became the listening instance.
  auto server = claim(
      dir.path(), SecondLaunch{{}, "/", ""}, [](SecondLaunch) {},
      Limits{std::chrono::milliseconds(1000), std::chrono::milliseconds(200)});
  ASSERT_TRUE(server && *server);
  // One client sends nothing and the other sends part of a message. Both must be disconnected by
  // the listener.
  for (std::string says : {std::string(), std::string("\x10\x00\x00\x00{", 5)}) {
    int fd = hostile_client(dir.path() / "instance.sock", says);
    ASSERT_GE(fd, 0);
    // Blocking read: the listener closes the connection once the client's
    // time is up.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval bound{10, 0};  // a listener that never closes fails the test, not hangs it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    // recv returns 0 when the listener has closed the connection; a timeout would give -1.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace platform::instance
