// What the stand-in web application remembers: the requests and page events
// it received, the sign-ins it saw, and what tests configured (the answer of
// /api/config per host, the update feed, the update packages). Every member
// function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::devserver {

// The update feed's answer for one platform key ("linux-x86_64").
struct FeedAnswer {
  int status = 204;
  std::string body;
};

class Store {
 public:
  Store();

  // Appends a request entry; "seq" (1, 2, ...) and "time_ms" (since the
  // store was made) are added here, so the list is in arrival order.
  void record_request(nlohmann::json entry);
  // Every recorded request, oldest first; only those with this exact
  // (decoded) path when `path` is given.
  nlohmann::json requests(std::optional<std::string_view> path = std::nullopt) const;

  // A page's report ({source, outcome}) with the Origin and Referer it came with.
  void record_event(nlohmann::json event);
  nlohmann::json events() const;

  // The sign-in road: each start (state, code handed out) and each redeem.
  void record_sign_in_start(std::string state, std::string code, bool automatic);
  void record_redeem(std::string code, std::string state);
  // {"starts": [...], "redeems": [...], "last_state": text or null}
  nlohmann::json sign_ins() const;

  // Forgets requests, events and sign-ins (not the configuration).
  void clear_records();
  // Forgets everything, configuration included.
  void reset();

  // The status /api/config answers: a host with a port ("app.localhost:8080")
  // matches that Host header exactly, a host without one matches any port,
  // "" or "*" is the fallback for every host; 200 unless configured.
  void set_config_status(std::string host, int status);
  int config_status(std::string_view host_header) const;

  // The update feed per platform key; "" or "*" is the fallback. 204 with no
  // body unless configured.
  void set_feed(std::string platform, FeedAnswer answer);
  FeedAnswer feed(std::string_view platform) const;

  // Update packages by name.
  void put_package(std::string name, std::string bytes);
  std::shared_ptr<const std::string> package(std::string_view name) const;

 private:
  std::int64_t elapsed_ms() const;
  void clear_records_locked();

  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::int64_t next_seq_ = 1;
  nlohmann::json requests_ = nlohmann::json::array();
  nlohmann::json events_ = nlohmann::json::array();
  nlohmann::json starts_ = nlohmann::json::array();
  nlohmann::json redeems_ = nlohmann::json::array();
  std::map<std::string, int, std::less<>> config_status_;
  std::map<std::string, FeedAnswer, std::less<>> feeds_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> packages_;
};

}  // namespace quillmere::devserver
