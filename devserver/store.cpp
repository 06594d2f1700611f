#include "devserver/store.hpp"

#include "devserver/text.hpp"

namespace quillmere::devserver {

using nlohmann::json;

Store::Store() : start_(std::chrono::steady_clock::now()) {}

std::int64_t Store::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

void Store::record_request(json entry) {
  std::lock_guard lock(mutex_);
  // The counter is shared with the other records, so request seqs rise but can skip: a sign-in
  // start recorded between two requests takes 2, leaving the requests 1 and 3.
  entry["seq"] = next_seq_++;
  entry["time_ms"] = elapsed_ms();
  requests_.push_back(std::move(entry));
}

json Store::requests(std::optional<std::string_view> path) const {
  std::lock_guard lock(mutex_);
  if (!path) return requests_;
  json out = json::array();
  for (const auto& entry : requests_)
    if (entry.value("path", "") == *path) out.push_back(entry);
  return out;
}

void Store::record_event(json event) {
  std::lock_guard lock(mutex_);
  event["seq"] = next_seq_++;
  event["time_ms"] = elapsed_ms();
  events_.push_back(std::move(event));
}

json Store::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void Store::record_sign_in_start(std::string state, std::string code, bool automatic) {
  std::lock_guard lock(mutex_);
  starts_.push_back({{"seq", next_seq_++},
                     {"state", std::move(state)},
                     {"code", std::move(code)},
                     {"auto", automatic}});
}

void Store::record_redeem(std::string code, std::string state) {
  std::lock_guard lock(mutex_);
  redeems_.push_back(
      {{"seq", next_seq_++}, {"code", std::move(code)}, {"state", std::move(state)}});
}

json Store::sign_ins() const {
  std::lock_guard lock(mutex_);
  return {{"starts", starts_},
          {"redeems", redeems_},
          {"last_state", starts_.empty() ? json(nullptr) : starts_.back()["state"]}};
}

void Store::clear_records() {
  std::lock_guard lock(mutex_);
  clear_records_locked();
}

// Callers must already hold mutex_; sharing this step lets reset clear the records and the
// configuration under a single lock.
void Store::clear_records_locked() {
  requests_ = json::array();
  events_ = json::array();
  starts_ = json::array();
  redeems_ = json::array();
}

void Store::reset() {
  std::lock_guard lock(mutex_);
  clear_records_locked();
  config_status_.clear();
  feeds_.clear();
  packages_.clear();
}

namespace {

// "*" and "" both name the fallback entry.
std::string fallback_key(std::string_view key) {
  return key == "*" ? std::string() : std::string(key);
}

}  // namespace

void Store::set_config_status(std::string host, int status) {
  std::lock_guard lock(mutex_);
  config_status_[fallback_key(lower(host))] = status;
}

int Store::config_status(std::string_view host_header) const {
  std::lock_guard lock(mutex_);
  // Tried in order: the Host header lower-cased, the host without its port, then the fallback;
  // "App.Localhost:8080" tries "app.localhost:8080", then "app.localhost", then "".
  for (const std::string& key :
       {lower(host_header), host_without_port(host_header), std::string()}) {
    auto found = config_status_.find(key);
    if (found != config_status_.end()) return found->second;
  }
  return 200;
}

void Store::set_feed(std::string platform, FeedAnswer answer) {
  std::lock_guard lock(mutex_);
  feeds_[fallback_key(platform)] = std::move(answer);
}

FeedAnswer Store::feed(std::string_view platform) const {
  std::lock_guard lock(mutex_);
  // The platform is matched case-sensitively; a miss falls back to the "" entry, and with neither,
  // FeedAnswer's default of 204 with no body is returned.
  auto found = feeds_.find(platform);
  if (found == feeds_.end()) found = feeds_.find(std::string_view{});
  return found == feeds_.end() ? FeedAnswer{} : found->second;
}

void Store::put_package(std::string name, std::string bytes) {
  // Built before locking so the copy runs outside the mutex; a caller's shared_ptr keeps the bytes
  // alive after the package is replaced or reset.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mutex_);
  packages_[std::move(name)] = std::move(shared);
}

std::shared_ptr<const std::string> Store::package(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = packages_.find(name);
  return found == packages_.end() ? nullptr : found->second;
}

}  // namespace quillmere::devserver
