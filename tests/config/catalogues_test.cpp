// The 18 permission catalogues pinned against a fixture written from the
// catalogue tables (tests/config/data/catalogues.json): manifest names and
// order, every permission with its commands and scope values, and each
// default set's members in their stored order. The fixture lists commands;
// the permissions follow from them by the identifier rule, written out here
// on its own, plus the listed exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/manifests.hpp"
#include "platform/core/json.hpp"

namespace quillmere::config {
namespace {

namespace acl = platform::acl;
using platform::Json;
using Strings = std::vector<std::string>;

// Reads the fixture from the configured source directory at test time; a missing file reaches
// Json::parse as empty text.
Json fixture() {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/tests/config/data/catalogues.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Puts command names into identifier form: 'set_title' becomes 'set-title', which gives
// 'allow-set-title'.
std::string hyphens(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Anything that is not an array, such as the null that value() returns for a missing 'allow' or
// 'deny', yields an empty list.
Strings strings(const Json& value) {
  Strings out;
  if (value.is_array())
    for (const Json& item : value) out.push_back(item.get<std::string>());
  return out;
}

// One permission as the fixture and the table both describe it.
std::string describe(const std::string& id, const Strings& allow, const Strings& deny,
                     const std::optional<std::vector<Json>>& scope) {
  // Each permission is serialised to one string so that whole permissions compare with == and a
  // mismatch prints readably; scope_allow is written only when present, so an absent scope and an
  // empty one differ.
  Json record{{"id", id}, {"allow", allow}, {"deny", deny}};
  if (scope) record["scope_allow"] = *scope;
  return record.dump();
}

// Every difference between the fixture and a manifest table, as text; empty
// when they agree.
Strings differences(const Json& expected, const acl::ManifestTable& table) {
  Strings out;
  Strings names;
  for (const Json& m : expected["manifests"]) names.push_back(m["name"].get<std::string>());
  Strings actual_names;
  for (const auto& [name, manifest] : table) actual_names.push_back(name);
  // Names are compared in order, which catches a renamed manifest even though its lookup below is
  // then skipped.
  if (names != actual_names) out.push_back("manifest names or their order differ");

  for (const Json& m : expected["manifests"]) {
    const std::string name = m["name"].get<std::string>();
    auto found = table.find(name);
    if (found == table.end()) continue;
    const acl::PermissionManifest& manifest = found->second;

    Strings want;
    // Each fixture command implies two permissions by the identifier rule: 'ask' gives allow-ask,
    // which allows ask, and deny-ask, which denies it, neither with a scope.
    for (const std::string& command : strings(m["commands"])) {
      want.push_back(describe("allow-" + hyphens(command), {command}, {}, std::nullopt));
      want.push_back(describe("deny-" + hyphens(command), {}, {command}, std::nullopt));
    }
    std::vector<std::pair<std::string, std::string>> sorted;
    // Each expected text is paired with its id, read back from the text itself, so that sorting
    // orders the list by id.
    for (std::size_t i = 0; i < want.size(); ++i) {
      sorted.emplace_back(Json::parse(want[i])["id"].get<std::string>(), want[i]);
    }
    // Exceptions are listed whole, each with its own id, commands and optional scope, and join the
    // list before sorting.
    if (m.contains("exceptions")) {
      for (const Json& e : m["exceptions"]) {
        std::optional<std::vector<Json>> scope;
        if (e.contains("scope_allow")) scope = e["scope_allow"].get<std::vector<Json>>();
        sorted.emplace_back(e["id"].get<std::string>(),
                            describe(e["id"].get<std::string>(), strings(e.value("allow", Json())),
                                     strings(e.value("deny", Json())), scope));
      }
    }
    // Sorting by id matches the walk of manifest.permissions below; this comparison requires that
    // walk to run in identifier order.
    std::sort(sorted.begin(), sorted.end());
    Strings want_walk;
    for (auto& [id, text] : sorted) want_walk.push_back(text);

    Strings walk;
    for (const auto& [id, p] : manifest.permissions) {
      // The map key must equal the stored identifier; the renaming edit below changes both, so
      // that only the fixture comparison can catch it.
      if (p.identifier != id) out.push_back(name + ": " + id + " is filed under another name");
      if (p.description || p.scope_deny || p.platforms || p.version)
        out.push_back(name + ": " + id + " has a field that no permission has");
      walk.push_back(describe(id, p.commands_allow, p.commands_deny, p.scope_allow));
    }
    if (walk != want_walk) out.push_back(name + ": permissions differ");
    // The fixture's own count catches a command missing from both the fixture list and the table,
    // which the walk comparison alone would miss.
    if (walk.size() != m["permissions"].get<std::size_t>())
      out.push_back(name + ": permission count differs");

    // A null 'default' in the fixture means the manifest has no default set; otherwise the set
    // must be named 'default', have an empty description and hold the same members in stored
    // order.
    if (m["default"].is_null()) {
      if (manifest.default_set) out.push_back(name + ": has a default set");
    } else if (!manifest.default_set) {
      out.push_back(name + ": has no default set");
    } else {
      const acl::PermissionSet& set = *manifest.default_set;
      if (set.identifier != "default" || set.description != "")
        out.push_back(name + ": default set identifier or description differs");
      if (set.permissions != strings(m["default"]))
        out.push_back(name + ": default set members or their order differ");
    }
    if (!manifest.sets.empty()) out.push_back(name + ": has further sets");
    if (manifest.global_scope_schema) out.push_back(name + ": has a global scope schema");
  }
  return out;
}

TEST(Catalogues, AgreeWithTheFixture) {
  Json expected = fixture();
  ASSERT_EQ(expected["manifests"].size(), 18u);
  std::size_t total = 0;
  for (const Json& m : expected["manifests"]) {
    // The fixture's own shape: commands in byte order, counts that add up.
    Strings commands = strings(m["commands"]);
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end())) << m["name"];
    std::size_t exceptions = m.contains("exceptions") ? m["exceptions"].size() : 0;
    // There are two permissions per command plus the exceptions: for example, 3 commands and 1
    // exception make 7.
    EXPECT_EQ(commands.size() * 2 + exceptions, m["permissions"].get<std::size_t>()) << m["name"];
    total += m["permissions"].get<std::size_t>();
  }
  // Across the 18 manifests the counts add up to 431.
  EXPECT_EQ(total, 431u);
  // Comparing with an empty list prints every difference at once on failure.
  EXPECT_EQ(differences(expected, manifest_table()), Strings{});
}

// The comparison notices the edits it exists for.
TEST(Catalogues, EditsToTheTablesAreNoticed) {
  const Json expected = fixture();
  struct Edit {
    const char* what;
    void (*apply)(acl::ManifestTable&);
  } edits[] = {
      {"a default member renamed",
       [](acl::ManifestTable& t) { t.at("core:window").default_set->permissions[3] = "allow-x"; }},
      {"two default members swapped",
       [](acl::ManifestTable& t) {
         auto& members = t.at("opener").default_set->permissions;
         std::swap(members[0], members[1]);
       }},
      {"a core member moved",
       [](acl::ManifestTable& t) {
         auto& members = t.at("core").default_set->permissions;
         // Rotating by one moves the first core default member to the end, so only the order
         // changes.
         std::rotate(members.begin(), members.begin() + 1, members.end());
       }},
      {"a permission renamed",
       [](acl::ManifestTable& t) {
         // Extracting the node lets its key and its identifier be renamed together, so the entry
         // stays self-consistent and only the fixture comparison can notice.
         auto node = t.at("core:tray").permissions.extract("allow-set-title");
         node.key() = node.mapped().identifier = "allow-set-titles";
         t.at("core:tray").permissions.insert(std::move(node));
       }},
      {"a permission's command changed",
       [](acl::ManifestTable& t) {
         t.at("dialog").permissions.at("allow-ask").commands_allow = {"ask"};
       }},
      {"a scope value reordered",
       [](acl::ManifestTable& t) {
         // Swapping two URL values keeps the same members, so only the order-sensitive scope
         // comparison can notice.
         auto& scope = *t.at("opener").permissions.at("allow-default-urls").scope_allow;
         std::swap(scope[2], scope[3]);
       }},
      {"a manifest renamed",
       [](acl::ManifestTable& t) {
         // After the rename, find() for the old name fails and that manifest is skipped, so only
         // the name check reports it.
         auto node = t.extract("window-state");
         node.key() = "window_state";
         t.insert(std::move(node));
       }},
      {"a permission dropped",
       [](acl::ManifestTable& t) { t.at("__app-acl__").permissions.erase("deny-notify"); }},
  };
  for (const Edit& edit : edits) {
    // Each edit gets a fresh table, so one edit never masks or adds to another.
    acl::ManifestTable table = manifest_table();
    edit.apply(table);
    EXPECT_FALSE(differences(expected, table).empty()) << edit.what;
  }
}

}  // namespace
}  // namespace quillmere::config
