#include "src/lib/downloads.hpp"

#include <algorithm>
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

// A longer "extension" is part of the name, not a type to keep.
constexpr std::size_t kMaxExtensionBytes = 32;

// `text` cut to at most `limit` bytes at a character boundary (the text is
// valid UTF-8).
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// stem + tail, the stem shortened so that the whole takes at most `limit`
// bytes.
std::string fit_name(std::string_view stem, std::string_view tail, std::size_t limit) {
  return cut_utf8(stem, limit > tail.size() ? limit - tail.size() : 0) + std::string(tail);
}

}  // namespace

void pick_download_path(const platform::App& app, platform::DownloadRequested& request) {
  std::string name = download_name(request.destination, request.url);
  auto folder = app.path().download_dir();
  if (!folder) return;
  // The user's Downloads folder, made when it does not exist yet.
  (void)platform::create_dir_all(*folder);

  std::string stem = name, extension;
  if (auto dot = name.rfind('.');
      dot != std::string::npos && dot != 0 && name.size() - dot <= kMaxExtensionBytes) {
    stem = name.substr(0, dot);
    extension = "." + name.substr(dot + 1);
  }
  // Room for the number and the extension is always left in the name.
  const std::size_t limit = std::max(request.max_name_bytes, kMaxExtensionBytes + std::size_t{16});
  fs::path first = *folder / (name.size() <= limit ? name : fit_name(stem, extension, limit));
  // Each candidate is taken by creating it exclusively, so two downloads
  // can never be given the same file.
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate =
        n == 1 ? first
               : *folder / fit_name(stem, " (" + std::to_string(n) + ")" + extension, limit);
    auto created = platform::create_exclusive(candidate);
    if (created && !*created) continue;
    request.destination = candidate;
    // A folder that takes no file: the download goes there and fails.
    request.reserved = created.has_value();
    return;
  }
  request.destination = first;
}

bool download_handler(const DownloadHook& hook, platform::WebView&,
                      platform::DownloadEvent& event) {
  if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
    pick_download_path(hook.app, *requested);
    return true;
  }
  const auto& finished = std::get<platform::DownloadFinished>(event);
  if (!finished.success || !finished.path) return true;
  std::string body = file_name_of(*finished.path).value_or("");
  std::string title = is_dutch(hook.app) ? "Download klaar" : "Download finished";
  if (auto* service = hook.app.plugin<platform::plugins::NotificationPlugin>())
    service->show({std::move(title), std::move(body)});
  return true;
}

bool download_handler_once(const DownloadHook& hook, platform::WebView& webview,
                           platform::DownloadEvent& event) {
  (void)download_handler(hook, webview, event);
  return true;
}

}  // namespace quillmere
