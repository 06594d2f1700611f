// Test helpers for the updater: temporary folders, running the openssl and
// minisign tools, a throwaway certificate authority, an HTTPS server on
// 127.0.0.1 that serves what a test tells it and records what it is asked,
// gzip-compressed tar packages built in memory, and folder snapshots.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater_test {

namespace fs = std::filesystem;

// The running program as the updater is told about it: Quillmere at
// `version`.
inline platform::PackageDetails program_package(const std::string& version) {
  return {"Quillmere", *platform::SemVer::parse(version), "Quillmere", "", "quillmere-desktop"};
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

using TempDir = quillmere::testing::TempDir;

// Marks `folder` as the program's installed folder, as the install does: the
// marker names every entry the folder holds now.
inline void mark_installed(const fs::path& folder) {
  std::string text = "# installed\n";
  for (const auto& entry : fs::directory_iterator(folder))
    text += entry.path().filename().string() + "\n";
  write_file(folder / ".quillmere-installed-files", text);
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a program with its arguments (no shell), standard input empty,
// standard output and error captured together.
inline RunResult run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  RunResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline void must_run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  auto r = run(argv, cwd);
  if (r.status != 0) {
    std::string command;
    for (const auto& a : argv) command += a + " ";
    throw std::runtime_error(command + "failed: " + r.output);
  }
}

inline std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string machine() {
  utsname names{};
  ::uname(&names);
  return names.machine;
}

// A throwaway certificate authority and two server certificates it signed:
// one for 127.0.0.1 / ::1 / localhost, one for another host name only.
struct Pki {
  fs::path ca_cert, server_cert, server_key, wrong_name_cert, wrong_name_key;
};

// Signing keys made with the minisign tool, without a password.
struct MinisignKey {
  fs::path secret;
  std::string pubkey;  // base64 of the public key file, as the settings hold it
};

// What every test shares: made once, removed at exit.
class Shared {
 public:
  static Shared& get() {
    static Shared shared;
    return shared;
  }
  const Pki& pki() const { return pki_; }
  const MinisignKey& key() const { return key_; }
  const MinisignKey& other_key() const { return other_key_; }
  const fs::path& dir() const { return dir_.path(); }

  // The base64 signature text of `data`, made by the minisign tool.
  std::string sign(
      std::string_view data, const MinisignKey& key, bool legacy,
      const std::string& trusted_comment = "timestamp:1700000000\tfile:package.tar.gz") {
    std::lock_guard lock(mutex_);
    fs::path file = dir() / "package.tar.gz";
    fs::path sig = dir() / "package.tar.gz.minisig";
    write_file(file, data);
    std::vector<std::string> argv{"minisign", "-S",           "-s", key.secret.string(),
                                  "-m",       file.string(),  "-x", sig.string(),
                                  "-t",       trusted_comment};
    if (legacy) argv.push_back("-l");
    must_run(argv);
    return base64(read_file(sig));
  }

 private:
  Shared() {
    // Requests to the loopback server must not go through a proxy.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    const fs::path d = dir_.path();
    pki_.ca_cert = d / "ca.pem";
    must_run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              (d / "ca.key").string(),
              "-out",
              pki_.ca_cert.string(),
              "-days",
              "2",
              "-subj",
              "/CN=Updater Test CA",
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign"});
    auto server = [&](const std::string& name, const std::string& alt, fs::path& cert,
                      fs::path& key) {
      key = d / (name + ".key");
      cert = d / (name + ".pem");
      fs::path csr = d / (name + ".csr");
      fs::path ext = d / (name + ".ext");
      write_file(ext, "subjectAltName=" + alt +
                          "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                          "extendedKeyUsage=serverAuth\n");
      must_run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                csr.string(), "-subj", "/CN=" + name});
      must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", pki_.ca_cert.string(),
                "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out", cert.string(),
                "-days", "2", "-extfile", ext.string()});
    };
    server("127.0.0.1", "IP:127.0.0.1,IP:::1,DNS:localhost", pki_.server_cert, pki_.server_key);
    server("elsewhere.test", "DNS:elsewhere.test", pki_.wrong_name_cert, pki_.wrong_name_key);

    auto make_key = [&](const std::string& name) {
      MinisignKey k;
      k.secret = d / (name + ".key");
      fs::path pub = d / (name + ".pub");
      must_run({"minisign", "-G", "-W", "-p", pub.string(), "-s", k.secret.string()});
      k.pubkey = base64(read_file(pub));
      return k;
    };
    key_ = make_key("signing");
    other_key_ = make_key("other");
  }

  TempDir dir_;
  Pki pki_;
  MinisignKey key_, other_key_;
  std::mutex mutex_;
};

// An HTTPS server on 127.0.0.1 with a port of its own.
class FeedServer {
 public:
  struct Reply {
    Reply(int status_ = 200, std::string body_ = "", std::string content_type_ = "application/json",
          bool chunked_ = false, std::string location_ = "")
        : status(status_),
          body(std::move(body_)),
          content_type(std::move(content_type_)),
          chunked(chunked_),
          location(std::move(location_)) {}
    int status;
    std::string body;
    std::string content_type;
    bool chunked;          // no Content-Length
    std::string location;  // for redirects
  };
  struct Seen {
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;
  };

  explicit FeedServer(bool right_name = true)
      : server_(right_name ? Shared::get().pki().server_cert.c_str()
                           : Shared::get().pki().wrong_name_cert.c_str(),
                right_name ? Shared::get().pki().server_key.c_str()
                           : Shared::get().pki().wrong_name_key.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server did not start");
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        Seen seen{req.target, {}};
        static const std::set<std::string> kPseudo{"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                   "LOCAL_PORT"};
        for (const auto& [name, value] : req.headers)
          if (!kPseudo.contains(name)) seen.headers[name] = value;
        seen_.push_back(std::move(seen));
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
      }
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      if (reply.chunked) {
        res.set_chunked_content_provider(reply.content_type,
                                         [body = reply.body](std::size_t, httplib::DataSink& sink) {
                                           sink.write(body.data(), body.size());
                                           sink.done();
                                           return true;
                                         });
      } else if (!reply.body.empty()) {
        res.set_content(reply.body, reply.content_type);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTPS server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<Seen> seen_;
};

// A TCP server on 127.0.0.1 that accepts every connection and then never
// answers, or (`trickle`) sends the head of an HTTP answer at once and its
// endless body one byte every 50 ms: a peer that holds a request for as
// long as the client lets it.
class SilentServer {
 public:
  explicit SilentServer(bool trickle = false) : trickle_(trickle) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      throw std::runtime_error("the silent server could not start");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    stop();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const { return accepted_; }

  // Closes every connection, so that a request still waiting fails at once,
  // and ends the server's thread.
  void stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
  }

 private:
  void serve() {
    static constexpr std::string_view kHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n";
    std::vector<std::pair<int, std::size_t>> connections;  // descriptor, bytes sent
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, trickle_ ? 50 : -1);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::size_t sent = 0;
          if (trickle_) {
            ssize_t n = ::send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL);
            sent = n > 0 ? static_cast<std::size_t>(n) : 0;
          }
          connections.emplace_back(fd, sent);
          ++accepted_;
        }
      }
      if (!trickle_) continue;
      for (auto& [fd, sent] : connections) {
        char byte = sent < kHead.size() ? kHead[sent] : ' ';
        if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent;
      }
    }
    for (auto& [fd, sent] : connections) ::close(fd);
  }

  bool trickle_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  std::thread thread_;
};

// One entry of a test package: 'f' file, 'd' folder, 'l' symbolic link,
// 'h' hard link, 'p' fifo.
struct Entry {
  Entry(std::string path_, char type_ = 'f', std::string data_ = "", mode_t mode_ = 0644,
        std::string link_ = "")
      : path(std::move(path_)),
        type(type_),
        data(std::move(data_)),
        mode(mode_),
        link(std::move(link_)) {}
  std::string path;
  char type;
  std::string data;
  mode_t mode;
  std::string link;
};

// A tar archive of `entries`, gzip-compressed unless `gzip` is false.
inline std::string make_package(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) {
    archive_write_add_filter_gzip(a);
    // No time in the gzip header: the same entries give the same bytes, so a
    // package made twice matches a signature made over either.
    archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  }
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case 'f':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Every entry under `root` (itself included) with its kind, mode and content
// or link target, so that two snapshots are equal exactly when the trees are
// the same byte for byte.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto describe = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("missing");
    std::string mode = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISDIR(st.st_mode)) return "dir " + mode;
    if (S_ISLNK(st.st_mode)) return "link " + mode + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) return "file " + mode + read_file(p);
    return "other " + mode;
  };
  out["."] = describe(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
    out[it->path().lexically_relative(root).string()] = describe(it->path());
  return out;
}

}  // namespace updater_test
