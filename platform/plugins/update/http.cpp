/*
 * Performs one bounded GET through the function table returned by `curl_library`. `http_get` first
 * checks the address with `allowed_address`. It then builds a request whose body goes into a
 * size-capped `Sink` and whose progress goes to a `StallWatch`, and runs it. Its outcome becomes
 * one failure message, checked in a fixed order: stall, overall time-out, oversize body, other
 * errors. The easy handle and header list are owned by unique_ptrs whose deleters call back into
 * the same table.
 */
#include "platform/plugins/update/http.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "platform/plugins/update/libraries.hpp"
#include "platform/url/ascii.hpp"

namespace platform::plugins::update {
namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool too_big = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Subtracting instead of adding cannot overflow, and body.size() never exceeds max because only
  // fitting chunks are appended. Example: max 10 with 8 held, a 3-byte chunk sets too_big.
  if (n > sink->max - sink->body.size()) {
    sink->too_big = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// A limit in milliseconds as libcurl takes it: positive (zero would mean
// none), in range.
long limit_ms(std::chrono::milliseconds limit) {
  // Example: 0 ms becomes 1, and a count beyond INT_MAX is capped there, so the value fits a long
  // everywhere.
  return static_cast<long>(
      std::clamp<std::int64_t>(limit.count(), 1, std::numeric_limits<int>::max()));
}

// Ends a transfer in which no byte has moved for the stall limit. libcurl
// calls it at least once a second while it waits.
struct StallWatch {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool stalled = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<StallWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Any change in the bytes moved either way restarts the clock; only an unchanged total held for
  // the whole limit aborts.
  if (received + sent != watch->moved) {
    watch->moved = received + sent;
    watch->last_progress = now;
    return 0;
  }
  if (now - watch->last_progress < watch->limit) return 0;
  watch->stalled = true;
  return 1;  // aborts the transfer
}

// "2 s", "1.5 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (auto rest = limit.count() % 1000; rest != 0) {
    // Adding 1000 pads the remainder to three digits: 1250 ms gives rest 250, "1250", then "250",
    // trimmed to "25", so "1.25 s".
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Whether the last connection was made, TLS handshake included: a time-out
// before that is the connection's.
bool connected(const CurlLibrary& api, CURL* c) {
  curl_off_t connect = 0;
  curl_off_t handshake = 0;
  char* scheme = nullptr;
  api.easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
  api.easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &handshake);
  api.easy_getinfo(c, CURLINFO_SCHEME, &scheme);
  bool tls = scheme != nullptr && ascii::to_lower(scheme) == "https";
  // Plain http counts once connected; https also needs a non-zero handshake time.
  return connect > 0 && (!tls || handshake > 0);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct EasyDeleter {
  const CurlLibrary* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListDeleter {
  const CurlLibrary* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

bool allowed_address(const url::Url& address) {
  if (address.scheme() == "https") return address.has_host();
  if (address.scheme() != "http") return false;
  auto host = address.host();
  if (!host) return false;
  if (address.host_kind() == url::HostKind::ipv4) return host->starts_with("127.");
  // Names under "localhost" resolve to the loopback interface (libcurl
  // resolves them itself, never through the network).
  return *host == "[::1]" || *host == "localhost" || host->ends_with(".localhost");
}

Result<GetResponse> http_get(const url::Url& address, const GetOptions& options) {
  if (!allowed_address(address))
    return fail("refusing to fetch " + address.href() +
                ": only https (or http on a loopback host) is allowed");
  auto library = curl_library();
  if (!library) return std::unexpected(library.error());
  const CurlLibrary* api = *library;
  std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init(), EasyDeleter{api});
  if (!curl) return fail("cannot start an HTTP request");
  CURL* c = curl.get();

  std::string header = "Accept: " + options.accept;
  std::unique_ptr<curl_slist, ListDeleter> headers(api->slist_append(nullptr, header.c_str()),
                                                   ListDeleter{api});
  if (!headers) return fail("cannot start an HTTP request");

  // Trust the system's authorities plus the extra ones: CAINFO_BLOB replaces
  // the default bundle file, so the blob carries both.
  std::string ca_blob;
  if (options.ca_file) {
    char* default_bundle = nullptr;
    // This reports the handle's default bundle path; if it cannot be read, only the extra file is
    // trusted.
    if (api->easy_getinfo(c, CURLINFO_CAINFO, &default_bundle) == CURLE_OK && default_bundle) {
      if (auto system = read_file(default_bundle)) ca_blob = std::move(*system) + "\n";
    }
    auto extra = read_file(*options.ca_file);
    if (!extra) return fail("cannot read the certificate file " + options.ca_file->string());
    ca_blob += *extra;
  }

  Sink sink;
  sink.max = options.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {};
  std::string target(address.href_without_fragment());
  // A loopback http start may still be redirected, but only to https.
  std::string protocols = address.scheme() == "http" ? "http,https" : "https";

  api->easy_setopt(c, CURLOPT_URL, target.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(c, CURLOPT_HTTPGET, 1L);
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    // CURL_BLOB_COPY makes libcurl copy the bytes, so `blob` may go out of scope after the call.
    curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_COPY};
    api->easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Keeps libcurl's time-outs from using signals, as needed when requests run off the main thread.
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A declared size above the cap fails up front with CURLE_FILESIZE_EXCEEDED; the sink catches
  // bodies that declare none.
  api->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // The stall limit bounds the connection and TLS handshake, then the time
  // between two bytes; the time limit bounds the whole request.
  StallWatch watch{options.stall_limit};
  curl_xferinfo_callback on_progress = watch_progress;
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(options.stall_limit));
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms(options.time_limit));
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  // libcurl leaves progress callbacks off by default; without this the stall watch never runs.
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = api->easy_perform(c);
  // A time-out before the connection finished counts as a stall unless the stall limit exceeds the
  // time limit. Example: with a 5 s stall limit and 60 s total, a host that never completes the
  // handshake gives "nothing received for 5 s".
  if (watch.stalled || (code == CURLE_OPERATION_TIMEDOUT && !connected(*api, c) &&
                        options.stall_limit <= options.time_limit))
    return fail("request to " + target + " failed: nothing received for " +
                seconds_text(options.stall_limit));
  if (code == CURLE_OPERATION_TIMEDOUT)
    return fail("request to " + target + " failed: no complete answer within " +
                seconds_text(options.time_limit));
  if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED)
    return fail("the answer from " + target + " is larger than " +
                std::to_string(options.max_body_bytes) + " bytes");
  if (code != CURLE_OK)
    return fail("request to " + target + " failed: " +
                (error[0] ? std::string(error) : std::string(api->easy_strerror(code))));
  GetResponse response;
  // Any status, 4xx and 5xx included, comes back as a response; only transport problems fail.
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace platform::plugins::update
