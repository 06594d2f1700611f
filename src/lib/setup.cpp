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
  for (std::string_view command : config::kPageCommands)
    permissions.push_back(platform::acl::allow_identifier(command));
  capability["permissions"] = std::move(permissions);
  capability["remote"] = {{"urls", {origin_pattern, subdomain_pattern}}};
  capability["windows"] = {kMainWindow};
  return capability.dump();
}

platform::Result<> setup(platform::App& app) {
  platform::App handle = app;
  Url base = app_url();
  handle.add_capability(runtime_capability(base));
  StartChoice choice = choose_start_url(handle, base);

  Url hook_base = app_url();
  PageLoadEnv page_env{handle, hook_base,
                       std::make_shared<std::atomic<bool>>(choice.remembered_differs)};
  HookEnv navigation_env{handle, hook_base};
  HookEnv new_window_env{handle, hook_base};
  auto downloads = std::make_shared<DownloadEnv>(handle);

  auto window =
      platform::WindowBuilder(handle, std::string(kMainWindow), platform::ExternalUrl{choice.start})
          .title("Quillmere")
          .inner_size(1280, 820)
          .min_inner_size(720, 520)
          .center()
          .disable_drag_drop_handler()
          .on_page_load([page_env](platform::WebView& webview, const Url& url,
                                   platform::PageLoadEvent event) {
            page_load_handler(page_env, webview, url, event);
          })
          .on_navigation(
              [navigation_env](const Url& url) { return navigation_handler(navigation_env, url); })
          .on_new_window([new_window_env](const Url& url, platform::NewWindowFeatures f) {
            return new_window_handler(new_window_env, url, std::move(f));
          })
          .on_download([downloads](platform::WebView& webview, platform::DownloadEvent& e) {
            return download_handler_once(*downloads, webview, e);
          })
          .build();
  if (!window) return std::unexpected(window.error());

  if (auto* deep_link = handle.plugin<platform::plugins::DeepLinkPlugin>()) {
    if (auto links = deep_link->get_current(); links && *links) {
      for (const auto& link : **links) handle_deep_link(handle, link);
    }
  }
  handle.listen(std::string(platform::plugins::kDeepLinkEvent),
                [listener_app = handle](const std::string& payload) {
                  deep_link_listener(listener_app, payload);
                });
  spawn_update_loop(handle);
  return {};
}

}  // namespace quillmere
