/*
 * Runs once as the shell's set-up step. It registers the "remote" capability built from the base
 * URL, then picks the start address and builds window "main". Each of the window's four hooks
 * locks a weak handle and builds its environment for that call only. Once the shell is gone, a
 * page load does nothing, navigation is refused, a new window is denied and a download proceeds.
 * With the window built, it routes the links present at launch, listens for later deep-link events
 * and starts the update loop.
 */
#include "src/lib/setup.hpp"

#include "config/page_commands.hpp"
#include "platform/core/acl/permissions.hpp"
#include "platform/core/json.hpp"
#include "platform/plugins/deep_link.hpp"
#include "src/lib/downloads.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/remembered_host.hpp"
#include "src/lib/sign_in.hpp"
#include "src/lib/update_loop.hpp"

namespace quillmere {

std::string runtime_capability(const Url& app) {
  std::string port_suffix = app.port() ? ":" + std::to_string(*app.port()) : "";
  std::string origin_pattern = app.origin().serialize() + "/*";
  std::string subdomain_pattern = std::string(app.scheme()) + "://*." +
                                  base_domain(app.host().value_or("")) + port_suffix + "/*";
  // Members are written in byte order of their names.
  platform::Json capability = platform::Json::object();
  capability["identifier"] = "remote";
  platform::Json permissions = platform::Json::array();
  // Each page command of the configuration becomes one allow permission.
  for (std::string_view command : config::kPageCommands)
    permissions.push_back(platform::acl::allow_identifier(command));
  capability["permissions"] = std::move(permissions);
  // Two URL patterns: the exact origin and any subdomain of its base domain.
  capability["remote"] = {{"urls", {origin_pattern, subdomain_pattern}}};
  capability["windows"] = {kMainWindow};
  return capability.dump();
}

platform::Result<> setup(platform::App& app) {
  platform::App handle = app;
  Url base = app_url();
  handle.add_capability(runtime_capability(base));
  StartChoice choice = choose_start_url(handle, base);

  // The hooks and the listener are kept by the shell itself: they hold it
  // weakly and take it for the length of a call, so it can end.
  platform::WeakApp weak(handle);
  Url hook_base = app_url();
  // One flag shared by every page-load call, so the probe cleared by the first finished load stays
  // cleared.
  auto remembered_differs = std::make_shared<std::atomic<bool>>(choice.remembered_differs);

  auto window =
      platform::WindowBuilder(handle, std::string(kMainWindow), platform::ExternalUrl{choice.start})
          .title("Quillmere")
          .inner_size(1280, 820)
          .min_inner_size(720, 520)
          .center()
          .disable_drag_drop_handler()
          .on_page_load([weak, hook_base, remembered_differs](platform::WebView& webview,
                                                              const Url& url,
                                                              platform::PageLoadEvent event) {
            if (auto live = weak.lock())
              page_load_handler(PageLoadEnv{*live, hook_base, remembered_differs}, webview, url,
                                event);
          })
          .on_navigation([weak, hook_base](const Url& url) {
            auto live = weak.lock();
            // Navigation is allowed only while the shell lives and navigation_handler agrees.
            return live && navigation_handler(HookEnv{*live, hook_base}, url);
          })
          .on_new_window([weak, hook_base](const Url& url, platform::NewWindowFeatures f) {
            auto live = weak.lock();
            if (!live) return platform::NewWindowResponse::deny;
            return new_window_handler(HookEnv{*live, hook_base}, url, std::move(f));
          })
          .on_download([weak](platform::WebView& webview, platform::DownloadEvent& e) {
            if (auto live = weak.lock())
              return download_handler_once(DownloadEnv{*live}, webview, e);
            return true;
          })
          .build();
  // A failed window ends set-up early: no launch links are handled and no update loop starts.
  if (!window) return std::unexpected(window.error());

  if (auto* deep_link = handle.plugin<platform::plugins::DeepLinkPlugin>()) {
    // Both the result and the optional list inside it must be present before the launch links are
    // routed.
    if (auto links = deep_link->get_current(); links && *links) {
      for (const auto& link : **links) handle_deep_link(handle, link);
    }
  }
  // Later links arrive as event payloads; the listener also holds the shell only weakly.
  handle.listen(std::string(platform::plugins::kDeepLinkEvent), [weak](const std::string& payload) {
    if (auto live = weak.lock()) deep_link_listener(*live, payload);
  });
  spawn_update_loop(handle);
  return {};
}

}  // namespace quillmere
