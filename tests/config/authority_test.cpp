// The command authority: the built-in capability's 97 entries, the empty
// tables, and access decisions on the real tables, directly and through a
// shell on the headless backend.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/context.hpp"
#include "config/manifests.hpp"
#include "platform/core/app.hpp"
#include "platform/headless/headless_backend.hpp"

namespace quillmere::config {
namespace {

namespace acl = platform::acl;
using Strings = std::vector<std::string>;

// The shell core's default commands, in stored order.
const Strings kBuiltinKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:path|resolve_external_bin",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_templated",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_native_icon",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_show_menu_on_right_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:tray|show_menu",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The capability the program's set-up step adds, with this program's URLs.
constexpr const char* kRuntimeCapability =
    R"({"identifier":"remote","permissions":["allow-desktop-login","allow-notify",)"
    R"("allow-set-badge","allow-app-info","allow-open-external"],)"
    R"("remote":{"urls":["https://app.quillmere.com/*","https://*.quillmere.com/*"]},)"
    R"("windows":["main"]})";

// Built once on first call and shared by every test here; tests that add capabilities build their
// own AuthorityStore from a fresh manifest_table(), so this copy keeps only the built-in
// capability.
const acl::CommandAuthority& authority() {
  static const acl::CommandAuthority built = command_authority(manifest_table());
  return built;
}

// Returns keys in the table's own iteration order, so comparing against kBuiltinKeys checks both
// membership and order.
Strings keys(const acl::CommandTable& table) {
  Strings out;
  for (const auto& [key, entries] : table) out.push_back(key);
  return out;
}

// Parses a URL for a test case; a parse failure is reported as a non-fatal expectation that names
// the offending text.
platform::url::Url U(const char* text) {
  auto parsed = platform::url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(CommandAuthority, BuiltinCapabilityHas97Keys) {
  const acl::CommandAuthority& a = authority();
  // This is an ASSERT so that a wrong count stops the test before the key-by-key comparison prints
  // a long difference.
  ASSERT_EQ(a.allow_table.size(), 97u);
  EXPECT_EQ(keys(a.allow_table), kBuiltinKeys);
  // The two ends pin the byte order of the table: 'plugin:app|bundle_type' sorts first and
  // 'plugin:window|title' last.
  EXPECT_EQ(a.allow_table.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(a.allow_table.rbegin()->first, "plugin:window|title");

  // Every built-in key has one entry of the same shape: allowed only from the local origin, only
  // in a window whose pattern source is 'main', with no webview patterns and no scope key.
  for (const auto& [key, entries] : a.allow_table) {
    ASSERT_EQ(entries.size(), 1u) << key;
    const acl::AllowedCommand& entry = entries[0];
    EXPECT_TRUE(std::holds_alternative<acl::LocalOrigin>(entry.origin)) << key;
    ASSERT_EQ(entry.window_patterns.size(), 1u) << key;
    EXPECT_EQ(entry.window_patterns[0].source(), "main") << key;
    EXPECT_TRUE(entry.webview_patterns.empty()) << key;
    EXPECT_FALSE(entry.scope_key.has_value()) << key;
  }
  // Per area: app 8, event 4, image 5, menu 22, path 9, resources 1,
  // tray 16, webview 4, window 28.
  std::map<std::string, int> per_area;
  // The area is the text between the 7-character 'plugin:' prefix and the bar: for
  // 'plugin:app|name', find('|') is 10, so substr(7, 3) gives 'app'. The nine counts add up to 97.
  for (const std::string& key : kBuiltinKeys) per_area[key.substr(7, key.find('|') - 7)]++;
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 9},
                                                  {"resources", 1},
                                                  {"tray", 16},
                                                  {"webview", 4},
                                                  {"window", 28}}));
}

// The keys are what the nine core default sets allow, nothing more.
TEST(CommandAuthority, KeysComeFromTheCoreDefaultSets) {
  // A std::set sorts the keys in byte order and drops any command that two default members both
  // allow, so the result can match kBuiltinKeys as a sorted, duplicate-free list.
  std::set<std::string> expected;
  for (const auto& [name, m] : authority().manifests) {
    // Only manifests named 'core:…' count; the plain 'core' manifest has no colon and is skipped,
    // as is every plugin manifest.
    if (!name.starts_with("core:")) continue;
    for (const std::string& member : m.default_set->permissions) {
      // at() throws if a default member names a permission absent from the manifest, which fails
      // the test instead of dropping the member; for the equality to hold, command_key must turn
      // 'core:window' and 'title' into 'plugin:window|title'.
      for (const std::string& command : m.permissions.at(member).commands_allow)
        expected.insert(acl::command_key(name, command));
    }
  }
  EXPECT_EQ(Strings(expected.begin(), expected.end()), kBuiltinKeys);
}

TEST(CommandAuthority, OtherTablesEmpty) {
  const acl::CommandAuthority& a = authority();
  EXPECT_TRUE(a.deny_table.empty());
  EXPECT_TRUE(a.scopes_by_id.empty());
  EXPECT_TRUE(a.scopes_by_manifest.empty());
  EXPECT_TRUE(a.scope_value_cache.empty());
  EXPECT_TRUE(a.shared_scope_cache.values.empty());
  EXPECT_TRUE(a.checks_own_commands);
  // This is the same manifest count the catalogue fixture pins.
  EXPECT_EQ(a.manifests.size(), 18u);
}

// A capability granting the opener's default set carries its URL scope:
// the permission without commands scopes the whole opener catalogue, and the
// decision for open_url hands the four values over in their order.
TEST(CommandAuthority, TheOpenersDefaultSetCarriesItsUrlScope) {
  // A fresh store, so adding a capability here leaves the shared authority() untouched.
  acl::AuthorityStore store(command_authority(manifest_table()));
  ASSERT_TRUE(store.add_capability(
      R"({"identifier":"opener","windows":["main"],"permissions":["opener:default"]})"));
  // The four scope values in the order the opener's permission stores them; the comparisons below
  // require that order, not just the same members.
  const std::vector<platform::Json> urls = {
      platform::Json{{"url", "mailto:*"}}, platform::Json{{"url", "tel:*"}},
      platform::Json{{"url", "http://*"}}, platform::Json{{"url", "https://*"}}};
  store.inspect([&](const acl::CommandAuthority& a) {
    EXPECT_TRUE(a.scopes_by_id.empty());
    // The scope is filed under the manifest name, not under an entry id: scopes_by_id stays empty
    // and neither opener entry carries a scope_key.
    ASSERT_EQ(a.scopes_by_manifest.size(), 1u);
    EXPECT_EQ(a.scopes_by_manifest.at("opener").allow, urls);
    EXPECT_TRUE(a.scopes_by_manifest.at("opener").deny.empty());
    for (const char* key : {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}) {
      ASSERT_EQ(a.allow_table.at(key).size(), 1u) << key;
      EXPECT_FALSE(a.allow_table.at(key)[0].scope_key) << key;
    }
  });
  const auto page = *platform::url::parse("shell://localhost/");
  // Both labels are 'main' and the page is local, which matches the capability's window list.
  auto decision = store.decide("plugin:opener|open_url", {"main", "main", &page});
  ASSERT_TRUE(decision.allowed);
  EXPECT_EQ(decision.scope.allow, urls);
  // Built-in commands see no scope.
  EXPECT_EQ(store.decide("plugin:window|title", {"main", "main", &page}).scope, acl::ScopeValues{});
}

TEST(CommandAuthority, DecisionsOnTheBuiltTables) {
  const platform::url::Url local = U("shell://localhost/index.html");
  const platform::url::Url remote = U("https://app.quillmere.com/inbox");
  // Each case is one command from one window label on one page, with the expected verdict; the
  // window label also serves as the webview label.
  struct Case {
    const char* command;
    const char* window;
    const platform::url::Url* page;
    bool allowed;
  } cases[] = {
      {"plugin:window|title", "main", &local, true},
      {"plugin:window|title", "Main", &local, false},
      {"plugin:window|title", "other", &local, false},
      {"plugin:window|title", "main", &remote, false},
      {"plugin:app|version", "main", &local, true},
      {"plugin:app|version", "main", &remote, false},
      {"plugin:app|toolkit_version", "main", &local, true},
      {"plugin:resources|close", "main", &local, true},
      {"plugin:window|is_maximized", "main", &local, true},
      {"plugin:window|internal_toggle_maximize", "main", &local, true},
      {"plugin:window|close", "main", &local, false},
      {"plugin:window|toggle_maximize", "main", &local, false},
      {"plugin:window|set_title", "main", &local, false},
      {"plugin:dialog|message", "main", &local, false},
      {"plugin:opener|open_url", "main", &local, false},
      {"plugin:opener|open_url", "main", &remote, false},
      {"plugin:Window|title", "main", &local, false},
      {"notify", "main", &local, false},
      {"notify", "main", &remote, false},
  };
  // The rows show the rules. Labels and command names match case-sensitively, so 'Main' and
  // 'plugin:Window|title' are refused. Built-in commands are refused from a remote page. Commands
  // outside the core default sets, such as close, set_title, dialog or opener, are refused. Bare
  // 'notify' has no entry without the runtime capability.
  for (const Case& c : cases) {
    acl::Caller caller{c.window, c.window, c.page};
    // Calls acl::decide on the shared authority directly, without a store, so nothing here can
    // change the tables.
    EXPECT_EQ(acl::decide(authority(), c.command, caller).allowed, c.allowed)
        << c.command << " in " << c.window << " from " << c.page->href();
  }
}

TEST(CommandAuthority, RuntimeCapabilityAddsFiveBareKeys) {
  acl::AuthorityStore store(command_authority(manifest_table()));
  const platform::url::Url local = U("shell://localhost/index.html");
  const platform::url::Url app = U("https://app.quillmere.com/inbox");
  const platform::url::Url sub = U("https://eu.quillmere.com/");
  const platform::url::Url base = U("https://quillmere.com/");
  const platform::url::Url other = U("https://example.com/");
  // Shorthand that reuses the window label as the webview label, as every caller in this file
  // does.
  auto allowed = [&](const char* command, const char* window, const platform::url::Url& page) {
    return store.decide(command, acl::Caller{window, window, &page}).allowed;
  };

  // Bare 'notify' is refused from both kinds of page until kRuntimeCapability is added to this
  // test's own store.
  EXPECT_FALSE(allowed("notify", "main", app));
  EXPECT_FALSE(allowed("notify", "main", local));
  // This is an ASSERT because every later expectation depends on the capability having been
  // accepted.
  ASSERT_TRUE(store.add_capability(kRuntimeCapability));

  // Each of the five permissions opens one bare command. It is allowed in 'main' from the app
  // host, from another subdomain and from the local page. It is refused from another window, from
  // the bare domain (which neither URL pattern matches) and from an unrelated host.
  for (const char* command :
       {"notify", "desktop_login", "set_badge", "app_info", "open_external"}) {
    EXPECT_TRUE(allowed(command, "main", app)) << command;
    EXPECT_TRUE(allowed(command, "main", sub)) << command;
    EXPECT_TRUE(allowed(command, "main", local)) << command;
    EXPECT_FALSE(allowed(command, "other", app)) << command;
    EXPECT_FALSE(allowed(command, "main", base)) << command;
    EXPECT_FALSE(allowed(command, "main", other)) << command;
  }
  // The new keys are exact: a capitalised name, a built-in command from a remote page and a
  // plugin-prefixed form of notify all stay refused.
  EXPECT_FALSE(allowed("Notify", "main", app));
  EXPECT_FALSE(allowed("plugin:app|version", "main", app));
  EXPECT_FALSE(allowed("plugin:notification|notify", "main", app));

  // The 97 built-in entries are unchanged; five bare keys join them.
  store.inspect([&](const acl::CommandAuthority& a) {
    // The 97 built-in keys plus the five bare ones give 102; each built-in still has one entry, so
    // the capability adds entries without touching the existing ones.
    EXPECT_EQ(a.allow_table.size(), 102u);
    for (const std::string& key : kBuiltinKeys) EXPECT_EQ(a.allow_table.at(key).size(), 1u) << key;
    EXPECT_EQ(a.allow_table.at("notify").size(), 3u);  // local, two URL patterns
    EXPECT_TRUE(a.deny_table.empty());
  });
}

// The same decisions as a page sees them: a shell built from the generated
// context on the headless backend, with window "main" and two others.
TEST(CommandAuthority, ThroughTheShell) {
  // The raw backend pointer is taken before ownership moves into the Builder, so the test can
  // still reach the headless windows afterwards.
  auto owned = std::make_unique<platform::headless::HeadlessBackend>();
  platform::headless::HeadlessBackend* backend = owned.get();
  auto app =
      platform::Builder(std::move(owned))
          .invoke_handler([](platform::Invoke& call) {
            if (call.command() != "notify") return false;
            call.resolve(nullptr);
            return true;
          })
          .setup([](platform::App& shell) -> platform::Result<> {
            // Three windows all load the embedded index.html: 'main' matches the capability
            // windows, 'Main' differs only by case and 'other' not at all. Any window that fails
            // aborts set-up with its error.
            for (const char* label : {"main", "Main", "other"}) {
              auto w =
                  platform::WindowBuilder(shell, label, platform::AppPath{"index.html"}).build();
              if (!w) return std::unexpected(w.error());
            }
            return {};
          })
          .build(build_context(make_asset_table()));
  ASSERT_TRUE(app);
  app->start([](platform::App&, platform::RunEvent&) {});
  auto* main = backend->window("main");
  auto* upper = backend->window("Main");
  auto* other = backend->window("other");
  ASSERT_TRUE(main && upper && other);
  // The local page URL is the premise for the decisions that follow, because the built-in
  // capability allows only the local origin.
  ASSERT_EQ(main->url()->href(), "shell://localhost/index.html");

  // The reply text tells the two outcomes apart: 'not found' means the ACL passed and no handler
  // answered, while 'not allowed by ACL' means the tables refused the call.
  const std::string refused_title = "Command plugin:window|title not allowed by ACL";
  // Allowed by the tables; the shell core's commands have no handler here.
  EXPECT_EQ(main->invoke("plugin:window|title", platform::Json::object()).value,
            "Command plugin:window|title not found");
  EXPECT_EQ(upper->invoke("plugin:window|title", platform::Json::object()).value, refused_title);
  EXPECT_EQ(other->invoke("plugin:window|title", platform::Json::object()).value, refused_title);
  EXPECT_EQ(main->invoke("plugin:window|close", platform::Json::object()).value,
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(main->invoke("notify", platform::Json::object()).value,
            "Command notify not allowed by ACL");

  // Navigating 'main' to the app host makes it a remote caller, so even the built-in
  // plugin:app|version is refused.
  main->request_navigation(U("https://app.quillmere.com/"));
  ASSERT_EQ(main->url()->href(), "https://app.quillmere.com/");
  EXPECT_EQ(main->invoke("plugin:app|version", platform::Json::object()).value,
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(main->invoke("notify", platform::Json::object()).value,
            "Command notify not allowed by ACL");

  // Adding the runtime capability to the running shell changes later decisions for windows that
  // are already open.
  app->add_capability(kRuntimeCapability);
  auto answer = main->invoke("notify", platform::Json::object());
  EXPECT_TRUE(answer.answered && answer.ok) << answer.value;
  // 'Main' stays refused because the capability's window list names only 'main'.
  EXPECT_TRUE(upper->invoke("notify", platform::Json::object()).value ==
              "Command notify not allowed by ACL");
  // Back on the local page, notify stays allowed through the capability's local entry, and the
  // built-in command reaches the missing handler again.
  main->request_navigation(U("shell://localhost/index.html"));
  EXPECT_TRUE(main->invoke("notify", platform::Json::object()).ok);
  EXPECT_EQ(main->invoke("plugin:app|version", platform::Json::object()).value,
            "Command plugin:app|version not found");
}

}  // namespace
}  // namespace quillmere::config
