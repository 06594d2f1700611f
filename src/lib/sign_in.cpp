#include "src/lib/sign_in.hpp"

#include <map>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/random.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/url/ascii.hpp"
#include "platform/url/percent_encoding.hpp"
#include "src/lib/main_window.hpp"

namespace quillmere {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

void desktop_login(const platform::App& app, PendingLogin& login, LoginDone done) {
  std::uint8_t bytes[32];
  // Without a token there is no safe sign-in to start.
  if (auto filled = platform::fill_random(bytes); !filled)
    return done(std::unexpected(filled.error().message));
  std::string token = hex_lower(bytes);
  {
    std::lock_guard lock(login.mutex);
    login.pending_state = token;
  }
  auto start = platform::url::join(app_url(), kSignInStartPath);
  start->append_query_pair("state", token);
  auto* opener = app.plugin<platform::plugins::OpenerPlugin>();
  if (opener == nullptr) return done(std::unexpected(std::string("the opener is not available")));
  opener->open_url(start->href(), [done = std::move(done)](platform::Result<> opened) {
    if (!opened) return done(std::unexpected(opened.error().message));
    done({});
  });
}

namespace {

// The path's segments as a lenient router sees them: escapes decoded, "/"
// and backslash both separators, empty and "." segments dropped, ".." going up,
// ";" parameters cut off, ASCII letters lowered.
std::vector<std::string> routed_segments(std::string_view path) {
  std::string decoded = platform::url::percent_decode(path);
  std::vector<std::string> segments;
  std::size_t begin = 0;
  while (begin <= decoded.size()) {
    std::size_t end = decoded.find_first_of("/\\", begin);
    if (end == std::string::npos) end = decoded.size();
    std::string segment = decoded.substr(begin, end - begin);
    if (auto semicolon = segment.find(';'); semicolon != std::string::npos)
      segment.resize(semicolon);
    for (char& c : segment) c = platform::ascii::to_lower(c);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(std::move(segment));
    }
    begin = end + 1;
  }
  return segments;
}

}  // namespace

bool reaches_sign_in_endpoint(const Url& target) {
  auto routed = routed_segments(target.path());
  return routed == routed_segments(kSignInStartPath) ||
         routed == routed_segments(kSignInRedeemPath);
}

void handle_deep_link(const platform::App& app, const Url& link) {
  if (link.scheme() != kDeepLinkScheme) return;
  Url base = app_url();
  std::string host(link.host().value_or(""));
  std::optional<Url> target;
  if (host == "auth") {
    std::map<std::string, std::string> pairs;
    for (auto& [name, value] : platform::url::parse_form_urlencoded(link.query().value_or("")))
      pairs[name] = value;
    auto code = pairs.find("code");
    auto state = pairs.find("state");
    if (code == pairs.end() || state == pairs.end()) return;
    std::optional<std::string> pending;
    if (auto* login = app.try_state<PendingLogin>()) {
      std::lock_guard lock(login->mutex);
      pending = std::exchange(login->pending_state, std::nullopt);
    }
    if (!pending || *pending != state->second) return;
    target = *platform::url::join(base, kSignInRedeemPath);
    target->append_query_pair("code", code->second);
    target->append_query_pair("state", state->second);
  } else {
    std::string path = host.empty() ? "/" : "/" + host + std::string(link.path());
    auto joined = platform::url::join(base, path);
    if (!joined) return;
    joined->set_query(link.query());
    joined->set_fragment(link.fragment());
    if (!is_internal(*joined, base)) return;
    // Only a checked "auth" link may sign the window in; a page link to the
    // endpoints would let any web page do it with a code of its choosing.
    if (reaches_sign_in_endpoint(*joined)) return;
    target = std::move(*joined);
  }
  if (auto main = app.get_window(kMainWindow)) (void)main->webview().navigate(*target);
  focus_main_window(app);
}

void deep_link_listener(const platform::App& app, const std::string& payload) {
  auto parsed = platform::Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  std::vector<Url> links;
  for (const auto& item : parsed) {
    if (!item.is_string()) return;
    auto link = platform::url::parse(item.get<std::string>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  for (const auto& link : links) handle_deep_link(app, link);
}

}  // namespace quillmere
