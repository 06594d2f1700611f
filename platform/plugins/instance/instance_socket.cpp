#include "platform/plugins/instance/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/json.hpp"

namespace platform::instance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `size` bytes (the socket has a receive time-out).
bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

}  // namespace

std::string encode_launch(const SecondLaunch& launch) {
  Json message = Json::object();
  message["cwd"] = launch.working_directory;
  message["args"] = launch.arguments;
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out(4, '\0');
  auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + body;
}

std::optional<SecondLaunch> decode_launch(std::string_view message) {
  if (message.size() < 4) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])) << (8 * i);
  if (message.size() - 4 != size) return std::nullopt;
  auto json = Json::parse(message.substr(4), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto cwd = json.find("cwd");
  auto args = json.find("args");
  if (cwd == json.end() || !cwd->is_string() || args == json.end() || !args->is_array())
    return std::nullopt;
  SecondLaunch launch;
  launch.working_directory = cwd->get<std::string>();
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.arguments.push_back(a.get<std::string>());
  }
  return launch;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

SecondLaunch this_launch() {
  SecondLaunch self;
  self.arguments = process_arguments();
  if (!self.arguments.empty()) self.arguments.erase(self.arguments.begin());
  std::error_code ec;
  self.working_directory = fs::current_path(ec).string();
  return self;
}

Result<fs::path> instance_dir(const EnvLookup& env, const std::string& identifier) {
  fs::path dir;
  auto runtime = env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') {
    dir = fs::path(*runtime) / identifier;
  } else {
    dir = fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_failure(dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(dir.string() + ": not a private folder of this user");
  return dir;
}

Result<std::unique_ptr<InstanceServer>> claim(const fs::path& dir, const SecondLaunch& self,
                                              std::function<void(SecondLaunch)> on_launch) {
  fs::path lock_path = dir / "instance.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return os_failure(lock_path.string());
  // Launches take turns: only one at a time looks for or becomes the
  // running instance.
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return os_failure(lock_path.string());

  fs::path socket_path = dir / "instance.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return fail(socket_path.string() + ": path too long for a socket");

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return os_failure("socket");
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    set_timeout(client.fd, 5);
    if (!peer_is_this_user(client.fd)) return fail("the running instance belongs to another user");
    char ok[2];
    if (!write_all(client.fd, encode_launch(self)) || !read_exact(client.fd, ok, 2) ||
        std::string_view(ok, 2) != "OK")
      return fail("the running instance did not take the launch");
    return std::unique_ptr<InstanceServer>();
  }
  if (errno != ENOENT && errno != ECONNREFUSED) return os_failure(socket_path.string());

  // Nobody listens: a socket left by an instance that ended is removed.
  ::unlink(socket_path.c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.fd < 0) return os_failure("socket");
  if (::bind(server.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return os_failure(socket_path.string());
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(server.fd, 16) != 0) return os_failure(socket_path.string());
  return std::unique_ptr<InstanceServer>(
      new InstanceServer(server.release(), socket_path, std::move(on_launch)));
}

InstanceServer::InstanceServer(int listen_fd, fs::path socket_path,
                               std::function<void(SecondLaunch)> on_launch)
    : listen_fd_(listen_fd),
      socket_path_(std::move(socket_path)),
      on_launch_(std::move(on_launch)) {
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

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_fd_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wake_fd_[0] >= 0 && (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) continue;
    // Only this user may hand a launch over; a client that says nothing is
    // dropped after a short wait.
    if (!peer_is_this_user(conn.fd)) continue;
    set_timeout(conn.fd, 2);
    char header[4];
    if (!read_exact(conn.fd, header, 4)) continue;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
      size |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    if (size > kMaxMessage) continue;
    std::string message(header, 4);
    message.resize(4 + size);
    if (!read_exact(conn.fd, message.data() + 4, size)) continue;
    auto launch = decode_launch(message);
    if (!launch) continue;
    write_all(conn.fd, "OK");
    on_launch_(std::move(*launch));
  }
}

}  // namespace platform::instance
