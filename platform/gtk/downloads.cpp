// Downloads: which window's page may download, where the file goes (the
// window's download hook decides), and the one report when it ends.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/files.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/url/url.hpp"

namespace platform::gtk {

namespace {

// The engine writes the transfer to the destination's name with this suffix
// and renames it to the destination when it ends. It opens that name
// following a link and writes through it, so that name must be free.
constexpr std::string_view kPartialSuffix = ".wkdownload";

struct DownloadState {
  std::shared_ptr<WindowState> window;
  std::optional<url::Url> source;
  std::optional<std::filesystem::path> destination;
  // The empty file the hook reserved at the destination (device, inode).
  std::optional<std::pair<dev_t, ino_t>> reserved;
  bool allowed = false;
  bool done = false;
};

std::optional<std::pair<dev_t, ino_t>> identity_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::optional<url::Url> download_source(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return std::nullopt;
  auto parsed = url::parse(uri);
  if (!parsed) return std::nullopt;
  return *std::move(parsed);
}

void report_finished(DownloadState& d, bool success) {
  if (d.done || !d.allowed) return;
  d.done = true;
  // Success only when the file is there; a failed download leaves nothing
  // under its name (the reservation, or what was written into it).
  if (success && (!d.destination || !identity_of(*d.destination))) success = false;
  if (!success && d.reserved && d.destination && identity_of(*d.destination) == d.reserved)
    ::unlink(d.destination->c_str());
  if (d.window->events == nullptr || !d.source) return;
  DownloadEvent event{DownloadFinished{*d.source, d.destination, success}};
  d.window->events->download(event);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto& d = *static_cast<DownloadState*>(data);
  auto keep = d.window;
  d.source = download_source(download);
  if (!d.source || keep->events == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Only the last component of the suggested name counts. With no name the
  // proposal is the folder alone, so the hook can name the file itself.
  std::string name;
  if (suggested != nullptr && *suggested) {
    g_autofree gchar* base = g_path_get_basename(suggested);
    name = base;
    if (name == "." || name == ".." || name == "/") name.clear();
  }
  DownloadRequested request{*d.source, keep->backend->download_dir() / name};
  request.partial_suffix = kPartialSuffix;
  request.max_name_bytes = NAME_MAX - request.partial_suffix.size();
  DownloadEvent event{std::move(request)};
  if (!keep->events->download(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto& decided = std::get<DownloadRequested>(event);
  auto path = decided.destination;
  // A destination that is still only a folder gets a name of last resort.
  if (!path.has_filename()) path /= "download";
  // Never relative to the folder the program was started in.
  if (!path.is_absolute()) path = keep->backend->download_dir() / path.filename();
  g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  d.allowed = true;
  d.destination = path;
  if (decided.reserved) d.reserved = identity_of(path);
  // Whatever is at the partial name (a link, above all) would be written
  // through: such a destination is never handed to the engine.
  if (entry_present(std::filesystem::path(path) += kPartialSuffix)) {
    report_finished(d, false);
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  if (d.reserved) {
    // The hook's own empty file: the download replaces it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    return TRUE;
  }
  // A Downloads folder that does not exist yet is made.
  g_mkdir_with_parents(path.parent_path().c_str(), 0777);
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // The engine refuses to overwrite, but then removes the file it could
    // not write: an existing file is never handed to it.
    report_finished(d, false);
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  return TRUE;
}

}  // namespace

void track_download(WebKitDownload* download, std::shared_ptr<WindowState> window) {
  auto* d = new DownloadState{};
  d->window = std::move(window);
  g_object_set_data_full(G_OBJECT(download), "platform-gtk-download", d,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     report_finished(*static_cast<DownloadState*>(data), false);
                   }),
                   d);
  // The engine reports finished after failed too; the first report wins.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                     report_finished(*static_cast<DownloadState*>(data), true);
                   }),
                   d);
}

void GtkBackend::download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* state = view != nullptr
                    ? static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), kWindowStateKey))
                    : nullptr;
  if (state == nullptr || state->events == nullptr) {
    // Only a window's page may download; nothing else decides where to.
    webkit_download_cancel(download);
    return;
  }
  track_download(download, state->shared_from_this());
}

std::filesystem::path GtkBackend::download_dir() const {
  PathResolver paths([this](std::string_view name) { return env(name); }, identifier_);
  if (auto dir = paths.download_dir()) return *dir;
  // No HOME in the environment: the home folder of the user's account,
  // never the folder the program happened to be started in.
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

}  // namespace platform::gtk
