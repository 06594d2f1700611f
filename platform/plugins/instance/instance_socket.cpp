#include "platform/plugins/instance/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace platform::instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// At most this many clients are served at once; a newer one pushes out the
// one that has waited longest.
constexpr std::size_t kMaxClients = 256;
// At most this many connections are taken from the queue between two looks
// at the clients being served.
constexpr std::size_t kAcceptsPerTurn = 64;

std::unexpected<Error> os_failure(const std::string& what) {
  return fail(what + ": " + std::strerror(errno));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";

int remaining_ms(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

// Waits until `fd` is ready for `events` (or has failed) or the deadline
// passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// How a send or a read ended: done, the peer went away, or time ran out.
enum class Io { done, closed, timed_out };

Io send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return Io::timed_out;
    } else {
      return Io::closed;
    }
  }
  return Io::done;
}

Io recv_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n > 0) {
      out += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Io::closed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) return Io::timed_out;
    } else {
      return Io::closed;
    }
  }
  return Io::done;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// A time limit as people read it: "10 s", "0.3 s".
std::string seconds(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
  if (ms % 100 != 0) text += std::to_string(ms % 100 / 10) + std::to_string(ms % 10);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

// The instance folder, opened once. The lock and the socket are reached
// through its descriptor, so the folder's path may be of any length: a
// socket address holds at most 107 bytes of path, and a longer path is
// replaced by the short name of the descriptor in /proc (which no other
// thread's state, such as the working directory, affects).
struct Folder {
  Fd fd;
  sockaddr_un address{};
};

Result<Folder> open_folder(const fs::path& dir) {
  Folder folder{Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))};
  if (folder.fd.fd < 0) return os_failure(dir.string());
  folder.address.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).native();
  if (path.size() >= sizeof folder.address.sun_path)
    path = "/proc/self/fd/" + std::to_string(folder.fd.fd) + "/" + kSocketName;
  std::memcpy(folder.address.sun_path, path.c_str(), path.size() + 1);
  return folder;
}

// Launches take turns: only one at a time looks for or becomes the running
// instance. The lock is waited for until the deadline, never longer.
Result<> lock_until(int fd, Clock::time_point deadline, std::chrono::milliseconds limit) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_failure(kLockName);
    if (Clock::now() >= deadline)
      return fail(std::string("another launch of the program held ") + kLockName +
                  " for more than " + seconds(limit));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Connects to the running instance: true when connected, false when nobody
// is there (no socket, or one left by an instance that ended: refused). A
// listener whose queue is full is there but busy: it is tried again until
// the deadline.
Result<bool> connect_until(int fd, const sockaddr_un& addr, Clock::time_point deadline,
                           std::chrono::milliseconds limit) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    if (errno != EAGAIN) return os_failure(kSocketName);
    if (Clock::now() >= deadline)
      return fail("the running program is busy and did not take this launch within " +
                  seconds(limit));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The launch as it goes on the socket, or why it cannot.
Result<std::string> launch_message(const SecondLaunch& self) {
  std::string message = encode_launch(self);
  if (message.size() - 4 > kMaxMessageBody)
    return fail("the arguments of this launch are too long to hand to the running program (" +
                std::to_string(message.size() - 4) + " bytes; at most " +
                std::to_string(kMaxMessageBody) + ")");
  return message;
}

// Hands `message` to the instance listening in `folder`. A connection the
// running instance drops before it answers (it was busy, or another local
// process crowded the listener) took nothing, so the launch is handed over
// again on a new one, until the deadline. True when the running instance
// took the launch; false when nobody listens. With a lock (`lock_fd` >= 0)
// each look for the listener is made holding it, and false returns with the
// lock still held, so the caller can become the running instance.
Result<bool> hand_over_until(const Folder& folder, std::string_view message, int lock_fd,
                             Clock::time_point deadline, std::chrono::milliseconds limit) {
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (lock_fd >= 0) {
      if (auto locked = lock_until(lock_fd, deadline, limit); !locked)
        return std::unexpected(locked.error());
    }
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (client.fd < 0) return os_failure("socket");
    auto connected = connect_until(client.fd, folder.address, deadline, limit);
    if (!connected || !*connected) return connected;
    // Someone listens: the turn is not needed for the hand-over itself.
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_UN);
    if (!peer_is_this_user(client.fd)) return fail("the running instance belongs to another user");
    Io io = send_all(client.fd, message, deadline);
    char ok[2];
    if (io == Io::done) io = recv_exact(client.fd, ok, 2, deadline);
    if (io == Io::done && std::string_view(ok, 2) == "OK") return true;
    if (io == Io::timed_out || Clock::now() + pause >= deadline)
      return fail("the running program did not take this launch within " + seconds(limit));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<bool> hand_over_if_running(const fs::path& dir, const SecondLaunch& self, Limits limits) {
  const auto deadline = Clock::now() + limits.hand_over;
  auto folder = open_folder(dir);
  if (!folder) return std::unexpected(folder.error());
  auto message = launch_message(self);
  if (!message) return std::unexpected(message.error());
  return hand_over_until(*folder, *message, -1, deadline, limits.hand_over);
}

Result<std::unique_ptr<InstanceServer>> claim(const fs::path& dir, const SecondLaunch& self,
                                              std::function<void(SecondLaunch)> on_launch,
                                              Limits limits) {
  const auto deadline = Clock::now() + limits.hand_over;
  auto folder = open_folder(dir);
  if (!folder) return std::unexpected(folder.error());
  auto message = launch_message(self);
  if (!message) return std::unexpected(message.error());
  Fd lock(::openat(folder->fd.fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return os_failure((dir / kLockName).string());
  auto handed = hand_over_until(*folder, *message, lock.fd, deadline, limits.hand_over);
  if (!handed) return std::unexpected(handed.error());
  if (*handed) return std::unique_ptr<InstanceServer>();

  // Nobody listens (and the lock is held): a socket left by an instance
  // that ended is removed.
  ::unlinkat(folder->fd.fd, kSocketName, 0);
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.fd < 0) return os_failure("socket");
  const auto& addr = folder->address;
  if (::bind(server.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return os_failure((dir / kSocketName).string());
  ::fchmodat(folder->fd.fd, kSocketName, 0600, 0);
  if (::listen(server.fd, SOMAXCONN) != 0) return os_failure((dir / kSocketName).string());
  return std::unique_ptr<InstanceServer>(
      new InstanceServer(server.release(), folder->fd.release(), std::move(on_launch), limits));
}

InstanceServer::InstanceServer(int listen_fd, int folder_fd,
                               std::function<void(SecondLaunch)> on_launch, Limits limits)
    : listen_fd_(listen_fd),
      folder_fd_(folder_fd),
      on_launch_(std::move(on_launch)),
      limits_(limits) {
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) wake_fd_[0] = wake_fd_[1] = -1;
  listener_ = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  if (listener_.joinable()) listener_.join();
  ::close(listen_fd_);
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
  ::unlinkat(folder_fd_, kSocketName, 0);
  ::close(folder_fd_);
}

namespace {

// A client being served: what it sent so far, and when its time is up.
struct Client {
  int fd;
  Clock::time_point deadline;
  std::string data;
};

enum class Progress { waiting, done, dropped };

// Reads what the client has sent; once its message is complete, answers it
// and hands back the launch.
Progress read_from(Client& c, std::optional<SecondLaunch>& launch) {
  for (;;) {
    std::size_t want = 4;
    if (c.data.size() >= 4) {
      std::uint32_t body = announced_length(c.data);
      if (body > kMaxMessageBody) return Progress::dropped;
      want = 4 + body;
    }
    if (c.data.size() == want) break;
    char buf[65536];
    std::size_t room = std::min(sizeof buf, want - c.data.size());
    ssize_t n = ::recv(c.fd, buf, room, 0);
    if (n > 0) {
      c.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::waiting;
    return Progress::dropped;
  }
  launch = decode_launch(c.data);
  if (!launch) return Progress::dropped;
  (void)!::send(c.fd, "OK", 2, MSG_NOSIGNAL);
  return Progress::done;
}

}  // namespace

void InstanceServer::serve() {
  std::vector<Client> clients;
  auto close_all = [&] {
    for (auto& c : clients) ::close(c.fd);
    clients.clear();
  };
  for (;;) {
    // Clients whose time is up are dropped.
    auto now = Clock::now();
    std::erase_if(clients, [&](const Client& c) {
      if (c.deadline > now) return false;
      ::close(c.fd);
      return true;
    });

    std::vector<pollfd> fds;
    fds.reserve(2 + clients.size());
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_fd_[0], POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    int timeout = clients.empty() ? -1 : remaining_ms(clients.front().deadline);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      close_all();
      return;
    }
    if (fds[1].revents != 0) {
      close_all();
      return;
    }

    std::vector<SecondLaunch> launches;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[2 + i].revents == 0) continue;
      std::optional<SecondLaunch> launch;
      Progress p = read_from(clients[i], launch);
      if (p == Progress::waiting) continue;
      ::close(clients[i].fd);
      clients[i].fd = -1;
      if (launch) launches.push_back(std::move(*launch));
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });

    if (fds[0].revents & POLLIN) {
      // A bounded number per turn, so a local process that connects without
      // pause cannot keep the listener from the clients it holds.
      for (std::size_t taken = 0; taken < kAcceptsPerTurn; ++taken) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR) continue;
          if ((errno == EMFILE || errno == ENFILE) && !clients.empty()) {
            // Out of descriptors: the client that has waited longest goes.
            ::close(clients.front().fd);
            clients.erase(clients.begin());
            continue;
          }
          if (errno == EMFILE || errno == ENFILE)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          break;
        }
        // Only this user may hand a launch over.
        if (!peer_is_this_user(fd)) {
          ::close(fd);
          continue;
        }
        // A launch writes its message as soon as it connects: what is there
        // already is read now, so a launch is served before a crowd of
        // other connections can push it out.
        Client client{fd, Clock::now() + limits_.per_client, {}};
        std::optional<SecondLaunch> launch;
        if (Progress p = read_from(client, launch); p != Progress::waiting) {
          ::close(fd);
          if (launch) launches.push_back(std::move(*launch));
          continue;
        }
        if (clients.size() >= kMaxClients) {
          ::close(clients.front().fd);
          clients.erase(clients.begin());
        }
        clients.push_back(std::move(client));
      }
    }

    for (auto& launch : launches) on_launch_(std::move(launch));
  }
}

}  // namespace platform::instance
