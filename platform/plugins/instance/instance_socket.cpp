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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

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

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool recv_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n > 0) {
      out += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

std::string seconds(std::chrono::milliseconds limit) {
  return std::to_string((limit.count() + 999) / 1000) + " s";
}

// Launches take turns: only one at a time looks for or becomes the running
// instance. The lock is waited for until the deadline, never longer.
Result<> lock_until(int fd, const fs::path& path, Clock::time_point deadline,
                    std::chrono::milliseconds limit) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_failure(path.string());
    if (Clock::now() >= deadline)
      return fail("another launch of the program held " + path.string() + " for more than " +
                  seconds(limit));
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
    if (errno != EAGAIN) return os_failure(addr.sun_path);
    if (Clock::now() >= deadline)
      return fail("the running program is busy and did not take this launch within " +
                  seconds(limit));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::unique_ptr<InstanceServer>> hand_over(int fd, const SecondLaunch& self,
                                                  Clock::time_point deadline,
                                                  std::chrono::milliseconds limit) {
  if (!peer_is_this_user(fd)) return fail("the running instance belongs to another user");
  std::string message = encode_launch(self);
  if (message.size() - 4 > kMaxMessageBody)
    return fail("the arguments of this launch are too long to hand to the running program (" +
                std::to_string(message.size() - 4) + " bytes; at most " +
                std::to_string(kMaxMessageBody) + ")");
  char ok[2];
  if (!send_all(fd, message, deadline) || !recv_exact(fd, ok, 2, deadline) ||
      std::string_view(ok, 2) != "OK")
    return fail("the running program did not take this launch within " + seconds(limit));
  return std::unique_ptr<InstanceServer>();
}

}  // namespace

Result<std::unique_ptr<InstanceServer>> claim(const fs::path& dir, const SecondLaunch& self,
                                              std::function<void(SecondLaunch)> on_launch,
                                              Limits limits) {
  const auto deadline = Clock::now() + limits.hand_over;
  fs::path lock_path = dir / "instance.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return os_failure(lock_path.string());
  if (auto locked = lock_until(lock.fd, lock_path, deadline, limits.hand_over); !locked)
    return std::unexpected(locked.error());

  fs::path socket_path = dir / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return fail(socket_path.string() + ": path too long for a socket");

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (client.fd < 0) return os_failure("socket");
  auto connected = connect_until(client.fd, *addr, deadline, limits.hand_over);
  if (!connected) return std::unexpected(connected.error());
  if (*connected) return hand_over(client.fd, self, deadline, limits.hand_over);

  // Nobody listens: a socket left by an instance that ended is removed.
  ::unlink(socket_path.c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.fd < 0) return os_failure("socket");
  if (::bind(server.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return os_failure(socket_path.string());
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(server.fd, SOMAXCONN) != 0) return os_failure(socket_path.string());
  return std::unique_ptr<InstanceServer>(
      new InstanceServer(server.release(), socket_path, std::move(on_launch), limits));
}

InstanceServer::InstanceServer(int listen_fd, fs::path socket_path,
                               std::function<void(SecondLaunch)> on_launch, Limits limits)
    : listen_fd_(listen_fd),
      socket_path_(std::move(socket_path)),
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
  ::unlink(socket_path_.c_str());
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
      for (;;) {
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
        if (clients.size() >= kMaxClients) {
          ::close(clients.front().fd);
          clients.erase(clients.begin());
        }
        clients.push_back({fd, Clock::now() + limits_.per_client, {}});
      }
    }

    for (auto& launch : launches) on_launch_(std::move(launch));
  }
}

}  // namespace platform::instance
