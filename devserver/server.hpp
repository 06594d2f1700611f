// The stand-in web application's HTTP(S) server: the pages, the sign-in and
// configuration endpoints, downloads, the update feed, and the /__control/
// and /__record/ endpoints through which tests configure it and read what it
// received. It listens on loopback addresses only and answers for any Host.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devserver/store.hpp"

namespace httplib {
class Server;
}

namespace quillmere::devserver {

struct Options {
  std::string host = "127.0.0.1";
  // 0: any free port.
  int port = 0;
  // More loopback addresses served on the same port (e.g. 127.0.0.2, the
  // default origin of the start page's cross-origin iframe).
  std::vector<std::string> also_listen;
  // Both set: HTTPS with this PEM certificate (chain) and PEM private key.
  std::string tls_cert;
  std::string tls_key;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every address and serves on background threads; the error text
  // names what failed. Connections are accepted once this returns (they
  // queue on the bound sockets until the threads take them).
  std::expected<void, std::string> start();
  // Stops serving and joins the threads; safe to call more than once.
  void stop();

  int port() const { return port_; }
  bool tls() const { return !options_.tls_cert.empty(); }
  // "http://127.0.0.1:PORT" (or https) for the first address.
  std::string origin() const;
  Store& store() { return store_; }

 private:
  void install_routes(httplib::Server& server);

  Options options_;
  Store store_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::atomic<bool>>> ended_;  // per listener thread
  int port_ = 0;
};

}  // namespace quillmere::devserver
