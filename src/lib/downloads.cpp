#include "src/lib/downloads.hpp"

#include <string>
#include <system_error>

#include "platform/core/files.hpp"
#include "platform/plugins/notification.hpp"
#include "platform/url/utf8.hpp"
#include "src/lib/download_name.hpp"
#include "src/lib/language.hpp"

namespace quillmere {

namespace fs = std::filesystem;

void pick_download_path(const platform::App& app, platform::DownloadRequested& request) {
  std::string name = download_name(request.destination, request.url);
  auto folder = app.path().download_dir();
  if (!folder) return;
  // The user's Downloads folder, made when it does not exist yet; a folder
  // that cannot be made shows below, when no candidate can be created.
  (void)platform::create_dir_all(*folder);

  // Each candidate is taken by creating it exclusively, so two downloads
  // can never be given the same file. A name is taken by any entry, a link
  // (even a dangling one) included, at the name or at the name the backend
  // writes the transfer under first: the download never goes through a
  // link or into a file that is not its own.
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = *folder / candidate_name(name, n, request.max_name_bytes);
    auto created = platform::create_exclusive(candidate);
    if (created && !*created) continue;
    if (created && !request.partial_suffix.empty() &&
        platform::entry_present(fs::path(candidate) += request.partial_suffix)) {
      std::error_code ignored;
      fs::remove(candidate, ignored);  // the empty file made just now
      continue;
    }
    request.destination = candidate;
    // A folder that takes no file: the download goes there and fails.
    request.reserved = created.has_value();
    return;
  }
  request.destination = *folder / candidate_name(name, 1, request.max_name_bytes);
}

bool download_handler(const DownloadEnv& hook, platform::WebView&, platform::DownloadEvent& event) {
  if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
    pick_download_path(hook.app, *requested);
    return true;
  }
  const auto& finished = std::get<platform::DownloadFinished>(event);
  if (!finished.success || !finished.path) return true;
  std::string body;
  if (auto name = finished.path->filename(); !name.empty() && name != "." && name != "..")
    body = platform::url::repair_utf8(name.string());
  std::string title = is_dutch(hook.app) ? "Download klaar" : "Download finished";
  if (auto* service = hook.app.plugin<platform::plugins::NotificationPlugin>())
    service->show({std::move(title), std::move(body)});
  return true;
}

bool download_handler_once(const DownloadEnv& hook, platform::WebView& webview,
                           platform::DownloadEvent& event) {
  (void)download_handler(hook, webview, event);
  return true;
}

}  // namespace quillmere
