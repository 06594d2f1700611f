// Internal state behind the App, Window and WebView handles.
#pragma once

#include <cstdint>
#include <unordered_map>

#include <map>
#include <mutex>
#include <thread>

#include "platform/core/app.hpp"

namespace platform::detail {

struct AppInner : std::enable_shared_from_this<AppInner> {
  AppInner() = default;
  // Ends what runs on other threads before what it uses: see app.cpp.
  ~AppInner();
  AppInner(const AppInner&) = delete;
  AppInner& operator=(const AppInner&) = delete;

  std::unique_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> state;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();

  // Filled when the shell is built.
  ShellConfig config;
  Assets assets;
  std::optional<Icon> default_window_icon;
  PackageDetails package;
  std::vector<std::string> init_scripts;
  std::unique_ptr<acl::AuthorityStore> authority;
  std::unique_ptr<TaskRuntime> runtime;
  std::unique_ptr<PathResolver> paths;

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowInner>, std::less<>> windows;

  std::mutex listeners_mutex;
  std::map<ListenerId, std::pair<std::string, EventListener>> listeners;
  ListenerId next_listener = 1;

  RunEventHandler run_handler;

  // Runs the set-up step, then announces readiness.
  void ready();
  void deliver_run_event(RunEvent& event);
  void window_destroyed(const std::string& label);
};

struct WindowInner final : WindowEvents, std::enable_shared_from_this<WindowInner> {
  std::weak_ptr<AppInner> app;
  std::string label;
  std::unique_ptr<NativeWindow> native;
  bool closed = false;
  PageLoadHook page_load_hook;
  NavigationHook navigation_hook;
  NewWindowHook new_window_hook;
  DownloadHook download_hook;

  void page_load(PageLoadEvent event, const url::Url& url) override;
  bool navigation(const url::Url& url) override;
  NewWindowResponse new_window(const url::Url& url, const NewWindowFeatures& features) override;
  bool download(DownloadEvent& event) override;
  bool close_requested() override;
  void destroyed() override;
  void ipc(IpcRequest request) override;
  void geometry_changed() override;

  Result<NativeWindow*> window() const;

  // What page commands need of the current page, worked out once per page:
  // its origin as the bridge stamps it, and the access decision per command
  // under the capabilities of one generation. Main thread only.
  struct PageFacts {
    std::string href;
    std::string origin;
    std::uint64_t generation = 0;
    // Per command: whether it is allowed, and the scope it was granted with.
    std::unordered_map<std::string, acl::Decision> allowed;
  };
  PageFacts page_facts;
  PageFacts& facts_for(const url::Url& page, std::uint64_t generation);
};

// The origin of a page as the page itself writes it: the URL Standard's
// serialization, or scheme "://" host for the shell's own scheme.
std::string page_origin_text(const url::Url& page);

}  // namespace platform::detail
