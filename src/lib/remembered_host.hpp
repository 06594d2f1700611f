// The host the user last worked on: kept in last_host.txt in the
// application-data folder, reopened at the next start, and given up when
// the web application no longer answers there.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/app.hpp"
#include "src/lib/address_policy.hpp"

namespace quillmere {

// Paths whose pages are never remembered, tested in this order.
inline constexpr std::string_view unremembered_path_prefixes[] = {
    "/api/", "/login", "/desktop-login", "/oauth",    "/s/",
    "/p/",   "/e/",    "/invite/",       "/platform", "/reset-password"};

// last_host.txt is one origin; anything much larger is not ours to read.
inline constexpr std::size_t kLastHostMaxBytes = 64 * 1024;

std::optional<std::filesystem::path> last_host_path(const platform::App& app);

struct StartChoice {
  Url start;
  bool remembered_differs = false;
};

// The start address of window "main": the root of the remembered origin
// when it is an internal http(s) address, else the base URL.
StartChoice choose_start_url(const platform::App& app, const Url& base);

// Environment of the page-load hook.
struct PageLoadEnv {
  platform::App app;
  Url app_url;
  std::shared_ptr<std::atomic<bool>> remembered_differs;
};

// The script that falls back to the base URL when "/api/config" answers 404.
std::string probe_script(const Url& base);

void page_load_handler(const PageLoadEnv& env, platform::WebView& webview, const Url& url,
                       platform::PageLoadEvent event);

platform::Result<> write_last_host(std::filesystem::path path, std::string origin);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace quillmere
