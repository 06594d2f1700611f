// The updater's HTTP client: one GET over TLS with certificate and host-name
// checks, a bounded body kept in memory, and bounded time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "platform/url/url.hpp"

namespace platform::plugins::update {

struct GetOptions {
  std::string accept;
  std::string user_agent;
  // Extra certificate authorities (PEM), trusted besides the system's.
  std::optional<std::filesystem::path> ca_file;
  // A body (or announced Content-Length) above this fails the request.
  std::size_t max_body_bytes = 0;
  // A request fails when no byte moves for `stall_limit` (connecting and
  // the TLS handshake included; checked about once a second), and when it
  // lasts longer than `time_limit` in all, so that a peer that accepts and
  // never answers, or trickles, cannot hold it.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  std::chrono::milliseconds time_limit = std::chrono::minutes(2);
};

struct GetResponse {
  long status = 0;
  std::string body;
};

// Whether the updater may fetch this URL: https always, plain http only for
// loopback hosts (127.0.0.0/8, [::1], localhost), nothing else.
bool allowed_address(const url::Url& address);

// GET `address` with the two headers of `options` and no others of our own;
// redirects are followed to https addresses only. Fails on transport errors,
// on either time limit and on a body larger than the bound; any HTTP status
// is a response.
Result<GetResponse> http_get(const url::Url& address, const GetOptions& options);

}  // namespace platform::plugins::update
