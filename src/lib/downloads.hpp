// Downloads of window "main": saved in the Downloads folder under a name not
// yet taken, and announced by a notification when they finish.
#pragma once

#include <filesystem>

#include "platform/core/app.hpp"
#include "src/lib/address_policy.hpp"

namespace quillmere {

// The download hook's environment: the application handle alone.
struct DownloadEnv {
  platform::App app;
};

// Replaces the proposed destination with a free name in the Downloads folder
// (made when missing), reserved by creating the file; leaves it as proposed
// when no Downloads folder is known. Names too long for the file system are
// shortened, keeping their extension.
void pick_download_path(const platform::App& app, platform::DownloadRequested& request);

// Always lets the download proceed.
bool download_handler(const DownloadEnv& hook, platform::WebView& webview,
                      platform::DownloadEvent& event);
// The form in which the shell calls the hook.
bool download_handler_once(const DownloadEnv& hook, platform::WebView& webview,
                           platform::DownloadEvent& event);

}  // namespace quillmere
