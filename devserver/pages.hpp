// The HTML pages of the stand-in web application. Every page is built from
// the request's own scheme and Host header, so the server answers for any
// host name that reaches it (app.localhost, sub.app.localhost, 127.0.0.2).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmere::devserver {

// The name of the global object the shell's page scripts put on `window`;
// its `invoke(command, args)` (or `core.invoke`) reaches the native commands.
inline constexpr std::string_view kShellGlobal = "__SHELL__";

// The five page commands, in the order the start page shows them.
inline constexpr std::string_view kCommands[] = {"desktop_login", "notify", "set_badge", "app_info",
                                                 "open_external"};

using QueryParams = std::multimap<std::string, std::string>;

struct PageContext {
  std::string scheme;  // "http" or "https"
  std::string host;    // the Host header as received, port included
  int port = 0;        // the port the request arrived on
  bool signed_in = false;
};

// "/": the command buttons with their inputs and results, links and frames
// of every kind the address policy meets, and the sign-in status. Queries:
// sub (origin of the sub-domain link), frame (origin of the cross-origin
// iframe), frames=0 (no iframes), run (commands run at load, comma-separated),
// title, body, count, url (initial argument values).
std::string start_page(const PageContext& context, const QueryParams& params);

// Any other page of the application ("/page2", "/login", "/workspace/..."):
// its heading, the path as the server saw it, and the path, query and
// fragment as the page sees them.
std::string internal_page(const PageContext& context, std::string_view heading,
                          std::string_view path);

// The page shown in the iframes: it tries to call `notify` through the shell
// global (its own, then its parent's) and through the bridge's request event
// (on its own document, then on its parent's), and reports the outcome,
// "reached (...)" or "refused (...)", in the frame, to its parent
// (postMessage) and to `record_url` ({source, outcome, reached}).
std::string frame_page(std::string_view source, std::string_view record_url);

// A page that is one same-origin frame over the whole window
// (/framed-links), and that frame's page (/framed-links/inner): links that
// cover the frame in turn, so that a real pointer clicks each at the
// window's centre: "_blank" to /page2, "_blank" to
// https://example.org/framed-blank, plain to /page2 (for a click with
// Control), plain to https://example.org/framed-shift (for a click with
// Shift), then plain to https://example.org/.
// Each click is recorded as source "frame-cover-click" with the link's id.
std::string framed_links_page();
std::string framed_links_inner_page();

// The sign-in page of /api/auth/desktop/start: shows the state and sends the
// browser to `target` (the quillmere:// link) on a click.
std::string sign_in_page(std::string_view state, std::string_view target);

// The bytes of the stand-in downloads, so tests can compare what arrived.
std::string download_body(std::string_view name);

}  // namespace quillmere::devserver
