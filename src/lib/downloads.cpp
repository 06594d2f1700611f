#include "src/lib/downloads.hpp"

#include <optional>
#include <string>

#include "platform/core/files.hpp"
#include "platform/plugins/notification.hpp"
#include "platform/url/utf8.hpp"
#include "src/lib/language.hpp"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// The last component of a path when it is an ordinary name, as text.
std::optional<std::string> file_name_of(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return platform::url::repair_utf8(name.string());
}

std::string download_name(const fs::path& proposed, const Url& url) {
  if (auto name = file_name_of(proposed); name && !name->empty()) return *name;
  if (!url.has_opaque_path()) {
    std::string_view path = url.path();
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty()) return std::string(last);
  }
  return "download";
}

}  // namespace

void pick_download_path(const platform::App& app, fs::path& destination, const Url& url) {
  std::string name = download_name(destination, url);
  auto folder = app.path().download_dir();
  if (!folder) return;
  fs::path first = *folder / name;
  if (!platform::entry_exists(first)) {
    destination = first;
    return;
  }
  std::string stem = name, extension;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = "." + name.substr(dot + 1);
  }
  for (int n = 2; n <= 999; ++n) {
    fs::path candidate = *folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!platform::entry_exists(candidate)) {
      destination = candidate;
      return;
    }
  }
  destination = first;
}

bool download_handler(const DownloadHook& hook, platform::WebView&,
                      platform::DownloadEvent& event) {
  if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
    pick_download_path(hook.app, requested->destination, requested->url);
    return true;
  }
  const auto& finished = std::get<platform::DownloadFinished>(event);
  if (!finished.success || !finished.path) return true;
  std::string body = file_name_of(*finished.path).value_or("");
  std::string title = is_dutch(hook.app) ? "Download klaar" : "Download finished";
  if (auto* service = hook.app.plugin<platform::plugins::NotificationPlugin>())
    (void)service->show({std::move(title), std::move(body)});
  return true;
}

bool download_handler_once(const DownloadHook& hook, platform::WebView& webview,
                           platform::DownloadEvent& event) {
  (void)download_handler(hook, webview, event);
  return true;
}

}  // namespace quillmere
