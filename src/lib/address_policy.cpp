/*
 * Decides whether a parsed address stays in window "main", is handed to the desktop, or is
 * dropped. is_internal compares an address with the application's base URL by scheme, effective
 * port, and exact host or a subdomain under base_domain. The navigation and new-window hooks both
 * use it and fall back to open_in_system, which passes on only three schemes.
 */
#include "src/lib/address_policy.hpp"

#include <vector>

#include "config/app_url.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/url/ascii.hpp"
#include "src/lib/main_window.hpp"

namespace quillmere {

Url parse_app_url(std::string_view text) {
  auto parsed = platform::url::parse(text);
  if (!parsed) platform::stop("QUILLMERE_APP_URL: " + std::string(parsed.error().name));
  return std::move(*parsed);
}

Url app_url() {
  return parse_app_url(config::kAppUrl);
}

std::string base_domain(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  // The loop runs to host.size() inclusive so the last label is pushed too. "a.b.c" gives labels
  // a, b, c and the result "b.c"; "b.c." has a third, empty label and gives "c.".
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      labels.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (labels.size() <= 2) return std::string(host);
  return std::string(host.substr(labels[0].size() + 1));
}

bool is_internal(const Url& url, const Url& app) {
  // Shell asset pages and about: addresses count as internal whatever the base URL is.
  if (url.scheme() == shell_asset_scheme) return true;
  if (url.host() && *url.host() == shell_asset_host) return true;
  if (url.scheme() == "about") return true;
  if (url.scheme() != app.scheme()) return false;
  auto port_of = [](const Url& u) {
    return u.port() ? u.port() : platform::url::default_port(u.scheme());
  };
  if (port_of(url) != port_of(app)) return false;
  if (!url.host() || !app.host()) return false;
  // Only the candidate host is lower-cased; the app host is used as parsed. For app host "w.s.t"
  // the suffix is ".s.t", so "x.s.t" is internal but "s.t" is not.
  std::string host = platform::ascii::to_lower(*url.host());
  if (host == *app.host()) return true;
  std::string suffix = "." + base_domain(*app.host());
  return host.size() >= suffix.size() &&
         host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void open_in_system(const platform::App& app, const Url& url) {
  auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  if (auto* opener = app.plugin<platform::plugins::OpenerPlugin>()) opener->open_url(url.href());
}

bool navigation_handler(const HookEnv& env, const Url& url) {
  if (is_internal(url, env.app_url)) return true;
  // blob: and data: addresses load in place even though they are not internal.
  if (url.scheme() == "blob" || url.scheme() == "data") return true;
  open_in_system(env.app, url);
  // Returning false blocks the load in the window after the address has been handed on.
  return false;
}

bool opens_as_new_tab(const Url& url, const platform::NewWindowFeatures& features) {
  const auto& click = features.link_click;
  if (!click || (click->target != "_blank" && !click->control_or_shift)) return false;
  auto scheme = url.scheme();
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

platform::NewWindowResponse new_window_handler(const HookEnv& env, const Url& url,
                                               platform::NewWindowFeatures features) {
  // In the top frame the opener's page script stops such a click; inside a
  // frame, which has no page scripts, it arrives here and is dropped too.
  if (opens_as_new_tab(url, features)) return platform::NewWindowResponse::deny;
  if (is_internal(url, env.app_url)) {
    // A missing main window or a failed navigation is ignored.
    if (auto main = env.app.get_window(kMainWindow)) (void)main->webview().navigate(url);
  } else {
    open_in_system(env.app, url);
  }
  return platform::NewWindowResponse::deny;
}

}  // namespace quillmere
