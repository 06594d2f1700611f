// The permission catalogues as data: for each manifest its commands (in byte
// order) and the members of its default set (in their stored order). Every
// permission follows from a command by the identifier rule; the five that do
// not (four of the dialog, one of the opener) are added by hand below.
#include "config/manifests.hpp"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/page_commands.hpp"

namespace quillmere::config {
namespace {

namespace acl = platform::acl;

using Names = std::initializer_list<std::string_view>;

// The identifier and the command are separate arguments so that the dialog's ask and confirm can
// name an identifier that is not derived from the command they allow.
acl::Permission allowing(std::string identifier, std::string_view command) {
  acl::Permission p;
  p.identifier = std::move(identifier);
  p.commands_allow = {std::string(command)};
  return p;
}

// This mirrors allowing: the single command goes into commands_deny and commands_allow stays
// empty.
acl::Permission denying(std::string identifier, std::string_view command) {
  acl::Permission p;
  p.identifier = std::move(identifier);
  p.commands_deny = {std::string(command)};
  return p;
}

// The key is copied from the identifier before the permission is moved, because after
// std::move(permission) the identifier may already be emptied; the map key and the stored
// identifier therefore match.
void add(acl::PermissionManifest& manifest, acl::Permission permission) {
  std::string key = permission.identifier;
  manifest.permissions.emplace(std::move(key), std::move(permission));
}

// A manifest without a default set: two permissions for each command.
acl::PermissionManifest by_rule(Names commands) {
  // For each command, e.g. "emit_to", this adds an allow and a deny permission that name that same
  // command; the default sets below refer to the results as "allow-emit-to". An empty list, as for
  // "core", gives a manifest with no permissions.
  acl::PermissionManifest manifest;
  for (std::string_view command : commands) {
    add(manifest, allowing(acl::allow_identifier(command), command));
    add(manifest, denying(acl::deny_identifier(command), command));
  }
  return manifest;
}

// The same with a default set whose members are references in stored order.
acl::PermissionManifest by_rule(Names commands, Names default_members) {
  // The rule-derived permissions come first, then a set named "default" with an empty second
  // field. Its members are copied in the listed order, which need not match the byte order of the
  // commands.
  acl::PermissionManifest manifest = by_rule(commands);
  acl::PermissionSet set{"default", "", {}};
  for (std::string_view member : default_members) set.permissions.emplace_back(member);
  manifest.default_set = std::move(set);
  return manifest;
}

}  // namespace

// Each manifest goes in under its own name: the program's own under acl::kAppManifest, and the
// rest under a core area ("core:<area>") or a plugin name.
acl::ManifestTable manifest_table() {
  acl::ManifestTable table;

  // The program's own commands: two permissions each, no default set.
  acl::PermissionManifest app;
  // This builds the same allow/deny pair as by_rule, but from kPageCommands, so the app manifest
  // follows the one shared command list; e.g. "set_badge" gets one permission allowing it and one
  // denying it. No default set is attached.
  for (std::string_view command : kPageCommands) {
    add(app, allowing(acl::allow_identifier(command), command));
    add(app, denying(acl::deny_identifier(command), command));
  }
  table.emplace(acl::kAppManifest, std::move(app));

  // "core" has no commands of its own. Its default set is nine references of the form
  // "core:<area>:default", one for each of the nine core areas added below.
  table.emplace("core",
                by_rule({}, {"core:path:default", "core:event:default", "core:window:default",
                             "core:webview:default", "core:app:default", "core:image:default",
                             "core:resources:default", "core:menu:default", "core:tray:default"}));

  // kToolkitVersionCommand sits at its byte-order place, between supports_multiple_windows and
  // version. Its default member is "allow-toolkit-version".
  table.emplace("core:app",
                by_rule({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                         "fetch_data_store_identifiers", "fetch_profile_identifiers", "identifier",
                         "name", "register_listener", "remove_data_store", "remove_listener",
                         "remove_profile", "set_app_theme", "set_dock_visibility",
                         "supports_multiple_windows", kToolkitVersionCommand, "version"},
                        {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
                         "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                         "allow-supports-multiple-windows"}));

  table.emplace("core:event",
                by_rule({"emit", "emit_to", "listen", "unlisten"},
                        {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

  table.emplace("core:image", by_rule({"from_bytes", "from_path", "new", "rgba", "size"},
                                      {"allow-new", "allow-from-bytes", "allow-from-path",
                                       "allow-rgba", "allow-size"}));

  // All 22 menu commands appear in the default set, listed in stored order rather than command
  // order.
  table.emplace("core:menu", by_rule({"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"},
                                     {"allow-new",
                                      "allow-append",
                                      "allow-prepend",
                                      "allow-insert",
                                      "allow-remove",
                                      "allow-remove-at",
                                      "allow-items",
                                      "allow-get",
                                      "allow-popup",
                                      "allow-create-default",
                                      "allow-set-as-app-menu",
                                      "allow-set-as-window-menu",
                                      "allow-text",
                                      "allow-set-text",
                                      "allow-is-enabled",
                                      "allow-set-enabled",
                                      "allow-set-accelerator",
                                      "allow-set-as-windows-menu-for-nsapp",
                                      "allow-set-as-help-menu-for-nsapp",
                                      "allow-is-checked",
                                      "allow-set-checked",
                                      "allow-set-icon"}));

  table.emplace("core:path",
                by_rule({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                         "resolve", "resolve_directory", "resolve_external_bin"},
                        {"allow-resolve-directory", "allow-resolve-external-bin", "allow-resolve",
                         "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
                         "allow-basename", "allow-is-absolute"}));

  table.emplace("core:resources", by_rule({"close"}, {"allow-close"}));

  // As with path and menu, each of the 16 tray commands has its allow- permission in the default
  // set.
  table.emplace(
      "core:tray",
      by_rule(
          {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
           "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
           "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
           "set_title", "set_tooltip", "set_visible", "show_menu"},
          {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
           "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
           "allow-set-icon-templated", "allow-set-native-icon", "allow-set-show-menu-on-left-click",
           "allow-set-show-menu-on-right-click", "allow-show-menu", "allow-set-icon-as-template",
           "allow-set-icon-with-as-template"}));

  // Only four of the eighteen webview commands are in the default set; the others exist only as
  // individual allow-/deny- permissions.
  table.emplace(
      "core:webview",
      by_rule({"clear_all_browsing_data", "create_webview", "create_webview_window",
               "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
               "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
               "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
               "webview_hide", "webview_position", "webview_show", "webview_size"},
              {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
               "allow-internal-toggle-devtools"}));

  // The default set holds 28 of these 79 commands: the queries plus internal_toggle_maximize, and
  // no set_ command.
  table.emplace("core:window",
                by_rule({"activity_name",
                         "available_monitors",
                         "center",
                         "close",
                         "create",
                         "current_monitor",
                         "cursor_position",
                         "destroy",
                         "get_all_windows",
                         "hide",
                         "inner_position",
                         "inner_size",
                         "internal_toggle_maximize",
                         "is_always_on_top",
                         "is_closable",
                         "is_decorated",
                         "is_enabled",
                         "is_focused",
                         "is_fullscreen",
                         "is_maximizable",
                         "is_maximized",
                         "is_minimizable",
                         "is_minimized",
                         "is_resizable",
                         "is_visible",
                         "maximize",
                         "minimize",
                         "monitor_from_point",
                         "outer_position",
                         "outer_size",
                         "primary_monitor",
                         "request_user_attention",
                         "scale_factor",
                         "scene_identifier",
                         "set_always_on_bottom",
                         "set_always_on_top",
                         "set_background_color",
                         "set_badge_count",
                         "set_badge_label",
                         "set_closable",
                         "set_content_protected",
                         "set_cursor_grab",
                         "set_cursor_icon",
                         "set_cursor_position",
                         "set_cursor_visible",
                         "set_decorations",
                         "set_effects",
                         "set_enabled",
                         "set_focus",
                         "set_focusable",
                         "set_fullscreen",
                         "set_fullscreen_on_monitor",
                         "set_icon",
                         "set_ignore_cursor_events",
                         "set_max_size",
                         "set_maximizable",
                         "set_min_size",
                         "set_minimizable",
                         "set_overlay_icon",
                         "set_position",
                         "set_progress_bar",
                         "set_resizable",
                         "set_shadow",
                         "set_simple_fullscreen",
                         "set_size",
                         "set_size_constraints",
                         "set_skip_taskbar",
                         "set_theme",
                         "set_title",
                         "set_title_bar_style",
                         "set_visible_on_all_workspaces",
                         "show",
                         "start_dragging",
                         "start_resize_dragging",
                         "theme",
                         "title",
                         "toggle_maximize",
                         "unmaximize",
                         "unminimize"},
                        {"allow-get-all-windows",    "allow-scale-factor",
                         "allow-inner-position",     "allow-outer-position",
                         "allow-inner-size",         "allow-outer-size",
                         "allow-is-fullscreen",      "allow-is-minimized",
                         "allow-is-maximized",       "allow-is-focused",
                         "allow-is-decorated",       "allow-is-resizable",
                         "allow-is-maximizable",     "allow-is-minimizable",
                         "allow-is-closable",        "allow-is-visible",
                         "allow-is-enabled",         "allow-title",
                         "allow-current-monitor",    "allow-primary-monitor",
                         "allow-monitor-from-point", "allow-available-monitors",
                         "allow-cursor-position",    "allow-theme",
                         "allow-is-always-on-top",   "allow-activity-name",
                         "allow-scene-identifier",   "allow-internal-toggle-maximize"}));

  // Of the four deep-link commands, only get_current is in the default set.
  table.emplace("deep-link", by_rule({"get_current", "is_registered", "register", "unregister"},
                                     {"allow-get-current"}));

  // The dialog's `message` also answers to ask and confirm, which are not
  // commands of their own.
  acl::PermissionManifest dialog =
      by_rule({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // These four extra identifiers all name the message command and are added after the rule-derived
  // ones; none of them is in the dialog's default set, which lists only allow-message, allow-save
  // and allow-open.
  add(dialog, allowing("allow-ask", "message"));
  add(dialog, allowing("allow-confirm", "message"));
  add(dialog, denying("deny-ask", "message"));
  add(dialog, denying("deny-confirm", "message"));
  table.emplace("dialog", std::move(dialog));

  // This plugin's notify is a separate entry from the program's own notify in kPageCommands,
  // because the two live in different manifests. All 17 commands here are in the default set.
  table.emplace(
      "notification",
      by_rule({"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
               "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
               "permission_state", "register_action_types", "register_listener", "remove_active",
               "remove_listener", "request_permission", "show"},
              {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
               "allow-register-action-types", "allow-register-listener", "allow-remove-listener",
               "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
               "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
               "allow-delete-channel", "allow-create-channel", "allow-permission-state"}));

  // The opener's default URL scope: no command, only the addresses that
  // open_url may be given.
  acl::PermissionManifest opener =
      by_rule({"open_path", "open_url", "reveal_item_in_dir"},
              {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  acl::Permission default_urls;
  default_urls.identifier = "allow-default-urls";
  // scope_allow is first given an empty vector so that the -> push_back in the loop has a value to
  // append to.
  default_urls.scope_allow = std::vector<platform::Json>{};
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    default_urls.scope_allow->push_back(platform::Json::object({{"url", url}}));
  add(opener, std::move(default_urls));
  table.emplace("opener", std::move(opener));

  table.emplace("process", by_rule({"exit", "restart"}, {"allow-exit", "allow-restart"}));

  table.emplace("updater", by_rule({"check", "download", "download_and_install", "install"},
                                   {"allow-check", "allow-download", "allow-install",
                                    "allow-download-and-install"}));

  table.emplace("window-state",
                by_rule({"filename", "restore_state", "save_window_state"},
                        {"allow-filename", "allow-restore-state", "allow-save-window-state"}));

  return table;
}

// The capability is built locally, used for resolution and then dropped, so only its resolved
// entries reach the authority.
acl::CommandAuthority command_authority(acl::ManifestTable manifests) {
  // Only the resolved entries are kept; the capability itself is not.
  acl::Capability builtin;
  builtin.identifier = "built-in";
  builtin.local = true;
  builtin.windows = {"main"};
  builtin.permissions = {"core:default"};
  // Resolution reads the tables while they are still in the local manifests; this must happen
  // before they are moved into the authority.
  auto resolved = acl::resolve_capability(manifests, builtin);
  // The resolver's message becomes the exception's what() text.
  if (!resolved) throw std::logic_error(resolved.error().message);

  acl::CommandAuthority authority;
  // From here on manifests is moved-from; every later step works only on authority.
  authority.manifests = std::move(manifests);
  acl::merge(authority, std::move(*resolved));
  authority.checks_own_commands = true;
  return authority;
}

}  // namespace quillmere::config
