#include "src/lib/sign_in.hpp"

#include <map>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/core/random.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/url/loose_fold.hpp"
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

// Decoding rounds after which a path that still changes is taken for an API
// address: no real page link is percent-encoded this many times over.
constexpr int kMaxDecodeRounds = 8;

bool is_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A segment as the loosest router would name it: compatibility forms and
// case folded, with blanks, NULs and control characters around it ignored.
// Nothing when it cannot be folded.
std::optional<std::string> segment_key(std::string_view segment) {
  auto folded = platform::url::loose_fold(segment);
  if (!folded) return std::nullopt;
  return std::string(trim_blanks(*folded));
}

// The key without a path parameter or stream name, as a server that strips
// them sees it ("..;x" is "..").
std::string_view without_parameters(std::string_view key) {
  return trim_blanks(key.substr(0, key.find_first_of(";:")));
}

// Only dots (and blanks): a dot segment to a server that trims or decodes.
bool is_dot_segment_like(std::string_view key) {
  bool dot = false;
  for (char c : without_parameters(key)) {
    if (c == '.')
      dot = true;
    else if (!is_blank(c))
      return false;
  }
  return dot;
}

// The name a router matches: the key up to an extension, a path parameter
// or a stream name, without the blanks before it.
std::string_view route_name(std::string_view key) {
  return trim_blanks(key.substr(0, key.find_first_of(".;:")));
}

}  // namespace

bool opens_application_api(const Url& target) {
  std::string path(target.path());
  for (int round = 0;; ++round) {
    std::string decoded = platform::url::percent_decode(path);
    if (decoded == path) break;
    if (round == kMaxDecodeRounds) return true;
    path = std::move(decoded);
  }
  bool named = false;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("/\\", begin);
    if (end == std::string::npos) end = path.size();
    auto folded = segment_key(std::string_view(path).substr(begin, end - begin));
    begin = end + 1;
    // A segment that cannot be compared might be any spelling of the API.
    if (!folded) return true;
    const std::string& key = *folded;
    if (key.empty()) continue;
    // The URL parser resolved every dot segment it could see; one that was
    // hidden from it could climb to the API on a server that resolves it.
    if (is_dot_segment_like(key)) return true;
    if (named) continue;
    // A segment with no name before its extension or parameters (".x",
    // ";x") may be dropped by a server; the next one is taken as well.
    std::string_view name = route_name(key);
    if (name == kApiSegment) return true;
    named = !name.empty();
  }
  return false;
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
    // Only a checked "auth" link may sign the window in. A page link never
    // opens the web application's API, which holds the sign-in endpoints:
    // a link to them would let any web page sign the window in with a code
    // of its choosing.
    if (opens_application_api(*joined)) return;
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
