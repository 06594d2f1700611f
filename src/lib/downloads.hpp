// Downloads of window "main": saved in the Downloads folder under a name not
// yet taken, and announced by a notification when they finish.
#pragma once

#include <filesystem>

#include "platform/core/app.hpp"
#include "src/lib/address_policy.hpp"

namespace quillmere {

// The download hook's environment: the application handle alone.
struct DownloadHook {
  platform::App app;
};

// Replaces `destination` with a free path in the Downloads folder; leaves it
// as proposed when there is no Downloads folder.
void pick_download_path(const platform::App& app, std::filesystem::path& destination,
                        const Url& url);

// Always lets the download proceed.
bool download_handler(const DownloadHook& hook, platform::WebView& webview,
                      platform::DownloadEvent& event);
// The form in which the shell calls the hook.
bool download_handler_once(const DownloadHook& hook, platform::WebView& webview,
                           platform::DownloadEvent& event);

}  // namespace quillmere
