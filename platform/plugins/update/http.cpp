#include "platform/plugins/update/http.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "platform/plugins/update/libraries.hpp"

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
  if (n > sink->max - sink->body.size()) {
    sink->too_big = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// A limit as libcurl takes it: positive (zero would mean none), in range.
long limit_in(std::chrono::milliseconds limit, std::chrono::milliseconds unit) {
  auto units = (limit + unit - std::chrono::milliseconds(1)) / unit;
  return static_cast<long>(std::clamp<std::int64_t>(units, 1, std::numeric_limits<int>::max()));
}

// "2 s", "1.5 s", "0.25 s".
std::string seconds_text(std::chrono::milliseconds limit) {
  std::string text = std::to_string(limit.count() / 1000);
  if (auto rest = limit.count() % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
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
    curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_COPY};
    api->easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Less than one byte a second over the stall limit ends the request.
  using std::chrono::milliseconds;
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limit_in(options.stall_limit, milliseconds(1)));
  api->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit_in(options.stall_limit, milliseconds(1000)));
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_in(options.time_limit, milliseconds(1)));

  const auto started = std::chrono::steady_clock::now();
  CURLcode code = api->easy_perform(c);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (std::chrono::steady_clock::now() - started >= options.time_limit)
      return fail("request to " + target + " failed: no complete answer within " +
                  seconds_text(options.time_limit));
    return fail("request to " + target + " failed: nothing received for " +
                seconds_text(options.stall_limit));
  }
  if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED)
    return fail("the answer from " + target + " is larger than " +
                std::to_string(options.max_body_bytes) + " bytes");
  if (code != CURLE_OK)
    return fail("request to " + target + " failed: " +
                (error[0] ? std::string(error) : std::string(api->easy_strerror(code))));
  GetResponse response;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace platform::plugins::update
