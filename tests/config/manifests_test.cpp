// The 18 permission manifests: counts, stored orders, the identifier rule,
// the dialog and opener exceptions, and what their default sets resolve to.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/manifests.hpp"

namespace quillmere::config {
namespace {

namespace acl = platform::acl;
using Strings = std::vector<std::string>;

// Checks the built permission manifests: how many permissions and default-set members each one
// holds, the order in which they are stored, the rule that ties each allow- or deny- identifier to
// exactly one command, the dialog and opener records that break that rule, and the command keys
// that references resolve to. table() builds manifest_table() once in a function-local static, so
// every test reads the same const table. permission_ids and default_members read that table in its
// stored order. resolved_keys wraps references in a throwaway capability for window "main" and
// returns the keys of the resulting allow or deny table.
const acl::ManifestTable& table() {
  static const acl::ManifestTable built = manifest_table();
  return built;
}

Strings permission_ids(const acl::PermissionManifest& m) {
  Strings ids;
  // Collects ids in the container's own iteration order, so WalkingOrders and AppManifest see the
  // order the table stores them in, not an order built here.
  for (const auto& [id, p] : m.permissions) ids.push_back(id);
  return ids;
}

Strings default_members(const std::string& manifest) {
  // at() on the table is used, so the manifest name must exist. A manifest without a default set
  // gives an empty list, which looks the same as a present but empty set.
  const auto& set = table().at(manifest).default_set;
  return set ? set->permissions : Strings{};
}

// The commands a capability granting `references` (windows ["main"], local)
// is allowed, by key.
Strings resolved_keys(const Strings& references, bool denied = false) {
  // Only identifier, windows and permissions are set; every other field keeps Capability's default
  // values.
  acl::Capability capability;
  capability.identifier = "probe";
  capability.windows = {"main"};
  capability.permissions = references;
  auto resolved = acl::resolve_capability(table(), capability);
  // A failing EXPECT inside a helper records the failure in the calling test and then carries on;
  // the resolver's error message is attached to that failure.
  EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
  Strings keys;
  // On failure this returns no keys, so a case that expects an empty result would pass on its own;
  // the EXPECT above is what makes it fail.
  if (!resolved) return keys;
  // Keys come out in the table's iteration order. The expected lists in these tests are in byte
  // order, e.g. "notify" sorts before "plugin:menu|new".
  for (const auto& [key, entries] : denied ? resolved->denied : resolved->allowed)
    keys.push_back(key);
  return keys;
}

TEST(Manifests, NamesCountsAndDefaultSetSizes) {
  struct Row {
    const char* name;
    std::size_t permissions;
    int default_members;  // -1: no default set
  } rows[] = {
      {"__app-acl__", 10, -1}, {"core", 0, 9},           {"core:app", 36, 8},
      {"core:event", 8, 4},    {"core:image", 10, 5},    {"core:menu", 44, 22},
      {"core:path", 18, 9},    {"core:resources", 2, 1}, {"core:tray", 32, 16},
      {"core:webview", 36, 4}, {"core:window", 158, 28}, {"deep-link", 8, 1},
      {"dialog", 10, 3},       {"notification", 34, 17}, {"opener", 7, 3},
      {"process", 4, 2},       {"updater", 8, 4},        {"window-state", 6, 3},
  };
  // Walking the table yields the names in byte order, "__app-acl__" first.
  Strings names;
  for (const auto& [name, m] : table()) names.push_back(name);
  Strings expected_names;
  for (const Row& r : rows) expected_names.push_back(r.name);
  // Comparing the whole lists checks the names, their order and that there are exactly 18 of them.
  EXPECT_EQ(names, expected_names);

  std::size_t total = 0;
  for (const Row& r : rows) {
    const acl::PermissionManifest& m = table().at(r.name);
    EXPECT_EQ(m.permissions.size(), r.permissions) << r.name;
    total += m.permissions.size();
    if (r.default_members < 0) {
      EXPECT_FALSE(m.default_set.has_value()) << r.name;
    } else {
      // ASSERT rather than EXPECT, so a missing default set ends the test before default_set is
      // dereferenced on the next lines.
      ASSERT_TRUE(m.default_set.has_value()) << r.name;
      EXPECT_EQ(m.default_set->identifier, "default") << r.name;
      EXPECT_EQ(m.default_set->description, "") << r.name;
      EXPECT_EQ(m.default_set->permissions.size(), std::size_t(r.default_members)) << r.name;
    }
    // No manifest carries named sets besides its default set, and none has a global scope schema.
    EXPECT_TRUE(m.sets.empty()) << r.name;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << r.name;
  }
  // 431 is the sum of the permissions column: 10+0+36+8+10+44+18+2+32+36+158+8+10+34+7+4+8+6.
  // IdentifierRuleAndRecordShape reuses this figure.
  EXPECT_EQ(total, 431u);
}

TEST(Manifests, AppManifest) {
  const acl::PermissionManifest& m = table().at("__app-acl__");
  // The ids are stored in byte order, so all five allow- ids come before the five deny- ids.
  EXPECT_EQ(permission_ids(m),
            (Strings{"allow-app-info", "allow-desktop-login", "allow-notify", "allow-open-external",
                     "allow-set-badge", "deny-app-info", "deny-desktop-login", "deny-notify",
                     "deny-open-external", "deny-set-badge"}));
  EXPECT_EQ(m.permissions.at("allow-open-external").commands_allow, Strings{"open_external"});
  EXPECT_EQ(m.permissions.at("deny-desktop-login").commands_deny, Strings{"desktop_login"});
  EXPECT_EQ(m.permissions.at("allow-notify").commands_allow, Strings{"notify"});

  // No default set: "default" grants nothing; "notify" names nothing.
  EXPECT_TRUE(resolved_keys({"default"}).empty());
  // Brace form fills Capability's fields in declaration order. The sixth field carries the
  // reference list, here the bare command name "notify", which is not a permission id, so
  // resolution must fail rather than return nothing.
  acl::Capability bare{"probe", "", true, {"main"}, {}, {"notify"}, {}};
  // The result converts to false when it holds an error.
  EXPECT_FALSE(acl::resolve_capability(table(), bare));
  EXPECT_EQ(resolved_keys({"deny-notify"}, /*denied=*/true), Strings{"notify"});
  // Five references given in one order resolve to keys in byte order, so the output order does not
  // follow the reference order.
  EXPECT_EQ(resolved_keys({"allow-desktop-login", "allow-notify", "allow-set-badge",
                           "allow-app-info", "allow-open-external"}),
            (Strings{"app_info", "desktop_login", "notify", "open_external", "set_badge"}));
}

// Every permission but the five exceptions is the rule's: "allow-"/"deny-"
// and the command with hyphens, one command, nothing else.
TEST(Manifests, IdentifierRuleAndRecordShape) {
  // These (manifest, id) pairs skip the command-shape checks but still go through the identifier
  // and empty-field checks above the continue.
  const std::set<std::pair<std::string, std::string>> exceptions = {
      {"dialog", "allow-ask"},
      {"dialog", "allow-confirm"},
      {"dialog", "deny-ask"},
      {"dialog", "deny-confirm"},
      {"opener", "allow-default-urls"}};
  int checked = 0;
  for (const auto& [name, m] : table()) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_TRUE(acl::is_valid_identifier(id)) << id;
      // None of the records carries a description, a scope denial, a platform list or a version;
      // only the exceptions may carry an allow scope.
      EXPECT_FALSE(p.description.has_value()) << name << " " << id;
      EXPECT_FALSE(p.scope_deny.has_value()) << name << " " << id;
      EXPECT_FALSE(p.platforms.has_value()) << name << " " << id;
      EXPECT_FALSE(p.version.has_value()) << name << " " << id;
      if (exceptions.contains({name, id})) continue;
      EXPECT_FALSE(p.scope_allow.has_value()) << name << " " << id;
      if (id.starts_with("allow-")) {
        // ASSERT so that commands_allow[0] is never read from an empty list.
        ASSERT_EQ(p.commands_allow.size(), 1u) << name << " " << id;
        EXPECT_TRUE(p.commands_deny.empty()) << name << " " << id;
        // Rebuilds the id from the command, e.g. "set_title" gives "allow-set-title", and requires
        // the record to use exactly that id.
        EXPECT_EQ(acl::allow_identifier(p.commands_allow[0]), id) << name;
        // Its deny- twin exists.
        EXPECT_TRUE(m.permissions.contains(acl::deny_identifier(p.commands_allow[0]))) << id;
      } else {
        // An id that does not start with "allow-" must start with "deny-"; any third form ends the
        // test.
        ASSERT_TRUE(id.starts_with("deny-")) << id;
        ASSERT_EQ(p.commands_deny.size(), 1u) << name << " " << id;
        EXPECT_TRUE(p.commands_allow.empty()) << name << " " << id;
        EXPECT_EQ(acl::deny_identifier(p.commands_deny[0]), id) << name;
      }
      ++checked;
    }
  }
  // 431 permissions minus the 5 exceptions leaves 426, so every non-exception record went through
  // one of the two branches.
  EXPECT_EQ(checked, 431 - 5);
  // Hyphen forms only.
  EXPECT_TRUE(table().at("core:window").permissions.contains("allow-set-title"));
  // The underscore form of the same command must be absent, so ids never keep the command's
  // underscores.
  EXPECT_FALSE(table().at("core:window").permissions.contains("allow-set_title"));
}

TEST(Manifests, WalkingOrders) {
  struct Case {
    const char* manifest;
    std::size_t position;  // 1-based
    const char* id;
  } cases[] = {
      {"core:menu", 1, "allow-append"},
      {"core:menu", 22, "allow-text"},
      {"core:menu", 23, "deny-append"},
      {"core:menu", 44, "deny-text"},
      {"core:webview", 1, "allow-clear-all-browsing-data"},
      {"core:webview", 18, "allow-webview-size"},
      {"core:webview", 19, "deny-clear-all-browsing-data"},
      {"core:webview", 36, "deny-webview-size"},
      {"core:window", 1, "allow-activity-name"},
      {"core:window", 79, "allow-unminimize"},
      {"core:window", 80, "deny-activity-name"},
      {"core:window", 158, "deny-unminimize"},
      {"opener", 1, "allow-default-urls"},
      {"opener", 2, "allow-open-path"},
      {"opener", 7, "deny-reveal-item-in-dir"},
      {"notification", 1, "allow-batch"},
      {"notification", 17, "allow-show"},
      {"notification", 18, "deny-batch"},
      {"core:app", 16, "allow-supports-multiple-windows"},
      {"core:app", 17, "allow-toolkit-version"},
      {"core:app", 18, "allow-version"},
  };
  // Positions are 1-based. In core:menu's 44 ids, for example, the 22 allow- ids fill positions
  // 1–22 and deny- ids start at 23. This happens because "allow-" sorts before "deny-".
  for (const Case& c : cases) {
    Strings ids = permission_ids(table().at(c.manifest));
    // Guards the index below, so a short manifest fails here instead of reading out of range.
    ASSERT_GE(ids.size(), c.position) << c.manifest;
    EXPECT_EQ(ids[c.position - 1], c.id) << c.manifest << " #" << c.position;
  }
  // Dialog's full list is in byte order, with the exception ids "allow-ask" and "allow-confirm"
  // ahead of "allow-message".
  EXPECT_EQ(permission_ids(table().at("dialog")),
            (Strings{"allow-ask", "allow-confirm", "allow-message", "allow-open", "allow-save",
                     "deny-ask", "deny-confirm", "deny-message", "deny-open", "deny-save"}));
}

TEST(Manifests, DefaultSetsKeepTheirOwnOrder) {
  struct Case {
    const char* manifest;
    Strings members;
  } cases[] = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve-external-bin", "allow-resolve", "allow-normalize",
        "allow-join", "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"deep-link", {"allow-get-current"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"allow-exit", "allow-restart"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"window-state", {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
  // Whole lists are compared, so both membership and stored order must match. Only "core" holds
  // prefixed references into other manifests; the other sets hold bare ids.
  for (const Case& c : cases) EXPECT_EQ(default_members(c.manifest), c.members) << c.manifest;

  // For the four largest sets, only the first two and last two members are pinned.
  struct Ends {
    const char* manifest;
    Strings first;
    Strings last;
  } ends[] = {
      {"core:menu", {"allow-new", "allow-append"}, {"allow-set-checked", "allow-set-icon"}},
      {"core:tray",
       {"allow-new", "allow-get-by-id"},
       {"allow-set-icon-as-template", "allow-set-icon-with-as-template"}},
      {"core:window",
       {"allow-get-all-windows", "allow-scale-factor"},
       {"allow-scene-identifier", "allow-internal-toggle-maximize"}},
      {"notification",
       {"allow-is-permission-granted", "allow-request-permission"},
       {"allow-create-channel", "allow-permission-state"}},
  };
  for (const Ends& e : ends) {
    Strings members = default_members(e.manifest);
    ASSERT_GE(members.size(), 2u);
    // Builds a vector from the first two members and compares it to the expected pair.
    EXPECT_EQ(Strings(members.begin(), members.begin() + 2), e.first) << e.manifest;
    EXPECT_EQ(Strings(members.end() - 2, members.end()), e.last) << e.manifest;
  }

  // Stored, not sorted: sorting changes every list of more than one member
  // that the catalogues give in an order of their own.
  for (const char* name : {"core:menu", "core:path", "core:tray", "core:webview", "core:window",
                           "dialog", "updater", "notification", "core:app", "core"}) {
    Strings members = default_members(name);
    Strings sorted = members;
    std::sort(sorted.begin(), sorted.end());
    // EXPECT_NE would fail for a set that is already sorted. That is why "process" and
    // "window-state", whose members happen to be in byte order, are left out of the list.
    EXPECT_NE(members, sorted) << name;
  }
}

// Default sets hold allow- permissions of their own manifest only, each
// naming a different command; the core areas' sets hold every allow- but
// those listed as left out.
TEST(Manifests, DefaultSetMembersExist) {
  for (const auto& [name, m] : table()) {
    // "core" is skipped because its members are prefixed references into other manifests, not ids
    // of its own.
    if (!m.default_set || name == "core") continue;
    std::set<std::string> commands;
    for (const std::string& member : m.default_set->permissions) {
      EXPECT_TRUE(acl::is_valid_identifier(member)) << member;
      EXPECT_TRUE(member.starts_with("allow-")) << name << " " << member;
      // ASSERT guards the at() call on the next line.
      ASSERT_TRUE(m.permissions.contains(member)) << name << " " << member;
      // insert().second is false for a command already seen. That is why dialog's set holds
      // "allow-message" but neither "allow-ask" nor "allow-confirm", both of which also name
      // "message".
      for (const std::string& c : m.permissions.at(member).commands_allow)
        EXPECT_TRUE(commands.insert(c).second) << name << " " << c;
    }
  }
  for (const char* name : {"core:menu", "core:path", "core:resources", "core:tray"}) {
    const acl::PermissionManifest& m = table().at(name);
    // For these four areas, the set holds exactly half the permissions, e.g. core:menu 22×2=44 and
    // core:path 9×2=18, so every allow- id is in the set.
    EXPECT_EQ(m.default_set->permissions.size() * 2, m.permissions.size()) << name;
  }
}

TEST(Manifests, DialogAndOpenerExceptions) {
  const acl::PermissionManifest& dialog = table().at("dialog");
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    // "allow-ask", "allow-confirm" and "allow-message" all grant the same single command,
    // "message".
    EXPECT_EQ(dialog.permissions.at(id).commands_allow, Strings{"message"}) << id;
    EXPECT_TRUE(dialog.permissions.at(id).commands_deny.empty()) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).commands_deny, Strings{"message"}) << id;
    EXPECT_TRUE(dialog.permissions.at(id).commands_allow.empty()) << id;
  }
  // Commands in a prefixed manifest come back as "plugin:" plus the area name, "|", and the
  // command.
  EXPECT_EQ(resolved_keys({"dialog:allow-ask"}), Strings{"plugin:dialog|message"});
  EXPECT_EQ(resolved_keys({"dialog:deny-confirm"}, true), Strings{"plugin:dialog|message"});
  EXPECT_EQ(resolved_keys({"dialog:default"}),
            (Strings{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));

  // This record names no command at all; it carries only an allow scope.
  const acl::Permission& urls = table().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  std::string scope;
  // Concatenates each scope value's JSON dump with no separator, which pins both the values and
  // their order.
  for (const platform::Json& v : *urls.scope_allow) scope += v.dump();
  EXPECT_EQ(scope, R"({"url":"mailto:*"}{"url":"tel:*"}{"url":"http://*"}{"url":"https://*"})");
  // Granting only the scope record produces no command key.
  EXPECT_TRUE(resolved_keys({"opener:allow-default-urls"}).empty());
  // The three default members give only two keys, because allow-default-urls names no command.
  EXPECT_EQ(resolved_keys({"opener:default"}),
            (Strings{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
}

TEST(Manifests, WhatDefaultSetsResolveTo) {
  struct Case {
    Strings references;
    Strings keys;
  } cases[] = {
      {{"core:path:default"},
       {"plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
        "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize",
        "plugin:path|resolve", "plugin:path|resolve_directory",
        "plugin:path|resolve_external_bin"}},
      {{"core:webview:default"},
       {"plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
        "plugin:webview|webview_position", "plugin:webview|webview_size"}},
      {{"core:resources:default"}, {"plugin:resources|close"}},
      {{"deep-link:default"}, {"plugin:deep-link|get_current"}},
      {{"core:window:allow-title", "core:tray:allow-set-icon"},
       {"plugin:tray|set_icon", "plugin:window|title"}},
      {{"core:menu:allow-new", "notification:allow-notify", "allow-notify"},
       {"notify", "plugin:menu|new", "plugin:notification|notify"}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved_keys(c.references), c.keys);

  // No default set reaches a deny- permission.
  EXPECT_TRUE(resolved_keys({"core:default"}, true).empty());
  Strings window = resolved_keys({"core:window:default"});
  // 28 keys for 28 default members: each member adds one key, since members name different
  // commands.
  EXPECT_EQ(window.size(), 28u);
  for (const char* refused :
       {"plugin:window|toggle_maximize", "plugin:window|maximize", "plugin:window|show",
        "plugin:window|close", "plugin:window|create", "plugin:window|set_title"}) {
    EXPECT_EQ(std::count(window.begin(), window.end(), refused), 0) << refused;
  }
  // No command starting with "set_" is reachable through core:window's default set.
  for (const std::string& key : window) EXPECT_FALSE(key.starts_with("plugin:window|set_")) << key;

  // Exact, case-sensitive lookups; the core manifest has no permission of
  // its own.
  for (const char* missing : {"core:allow-version", "core:window:Allow-title", "Core:default",
                              "core:window:allow-set_title"}) {
    // Each reference is expected to fail: a missing id, a wrong letter case, or the underscore
    // form of an id.
    acl::Capability capability{"probe", "", true, {"main"}, {}, {missing}, {}};
    EXPECT_FALSE(acl::resolve_capability(table(), capability)) << missing;
  }
}

// Each permission names one command, never a neighbour of similar name.
TEST(Manifests, NoNeighbourCommands) {
  struct Case {
    const char* manifest;
    const char* id;
    const char* command;
  } cases[] = {
      {"core:window", "allow-maximize", "maximize"},
      {"core:window", "allow-set-fullscreen", "set_fullscreen"},
      {"core:window", "allow-set-size", "set_size"},
      {"core:window", "allow-set-title", "set_title"},
      {"core:window", "allow-is-maximized", "is_maximized"},
      {"core:webview", "allow-webview-position", "webview_position"},
      {"core:webview", "allow-create-webview", "create_webview"},
      {"core:menu", "allow-remove", "remove"},
      {"core:menu", "allow-set-as-window-menu", "set_as_window_menu"},
      {"core:tray", "allow-set-icon", "set_icon"},
      {"core:resources", "allow-close", "close"},
  };
  for (const Case& c : cases) {
    // Each record's command list must be exactly one command, so a similarly named command in the
    // same list would fail the comparison.
    EXPECT_EQ(table().at(c.manifest).permissions.at(c.id).commands_allow, Strings{c.command})
        << c.manifest << " " << c.id;
  }
  // Same ids in several catalogues are separate records for their own area.
  EXPECT_EQ(resolved_keys({"core:menu:allow-new"}), Strings{"plugin:menu|new"});
  EXPECT_EQ(resolved_keys({"core:tray:allow-new"}), Strings{"plugin:tray|new"});
  EXPECT_EQ(resolved_keys({"core:window:allow-close"}), Strings{"plugin:window|close"});
  EXPECT_EQ(resolved_keys({"notification:allow-show"}), Strings{"plugin:notification|show"});
}

}  // namespace
}  // namespace quillmere::config
