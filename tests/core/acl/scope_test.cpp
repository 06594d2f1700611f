// Scope values through resolution, merging and the access decision: a
// permission with commands gives their entries a scope key; one without
// commands scopes its whole manifest; the decision hands both to the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/acl/authority.hpp"
#include "tests/core/acl/manifests.hpp"

namespace platform::acl {
namespace {

using testing::add;
using testing::permission;
using testing::set;

Json path(const char* p) {
  return Json::object({{"path", p}});
}

// On top of the sample table, "files" holds three permissions with commands and two scope-only
// permissions with no commands. Of the three with commands, one has allow and deny scope values,
// one covers two commands and one has no scope. Its default set joins the unscoped writer to one
// of the scope-only permissions.
ManifestTable scoped_manifests() {
  ManifestTable table = testing::sample_manifests();
  PermissionManifest files;
  Permission read = permission("allow-read-home", {"read_file"});
  read.scope_allow = std::vector<Json>{path("$HOME/*")};
  read.scope_deny = std::vector<Json>{path("$HOME/.ssh/*")};
  add(files, read);
  Permission tmp = permission("allow-read-tmp", {"read_file", "stat"});
  tmp.scope_allow = std::vector<Json>{path("/tmp/*")};
  add(files, tmp);
  add(files, permission("allow-write", {"write_file"}));
  Permission docs;
  docs.identifier = "allow-docs";
  docs.scope_allow = std::vector<Json>{path("$DOCS/*"), path("$PICTURES/*")};
  add(files, docs);
  Permission secrets;
  secrets.identifier = "deny-secrets";
  secrets.scope_deny = std::vector<Json>{path("$DOCS/secret/*")};
  add(files, secrets);
  files.default_set = set("default", {"allow-write", "allow-docs"});
  table.emplace("files", std::move(files));
  return table;
}

Capability capability(std::vector<std::string> references, std::vector<std::string> remote = {}) {
  Capability c;
  c.identifier = "scoped";
  c.windows = {"main"};
  c.permissions = std::move(references);
  c.remote_urls = std::move(remote);
  return c;
}

// EXPECT rather than ASSERT, since a helper returning a value cannot use ASSERT; a failed resolve
// yields an empty result so the calling test fails on its own checks, and the ternary keeps
// error() from being read on success.
ResolvedCapability resolve(const ManifestTable& manifests, const Capability& c) {
  auto resolved = resolve_capability(manifests, c);
  EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message);
  return resolved ? std::move(*resolved) : ResolvedCapability{};
}

std::vector<std::optional<std::uint64_t>> scope_keys(const std::vector<AllowedCommand>& entries) {
  std::vector<std::optional<std::uint64_t>> keys;
  for (const auto& e : entries) keys.push_back(e.scope_key);
  return keys;
}

TEST(Scopes, APermissionWithCommandsKeysItsEntries) {
  const ManifestTable manifests = scoped_manifests();
  // Local and one remote origin: both entries share the permission's key.
  ResolvedCapability r = resolve(
      manifests,
      capability({"files:allow-read-home", "files:allow-write"}, {"https://app.example/*"}));
  // Only allow-read-home carries scope values, so it alone gets a key, 0, shared by the local
  // entry and the one for the remote origin; allow-write's two entries stay unkeyed and no
  // manifest-wide values arise.
  ASSERT_EQ(r.scopes.size(), 1u);
  EXPECT_EQ(r.scopes[0], (ScopeValues{{path("$HOME/*")}, {path("$HOME/.ssh/*")}}));
  EXPECT_EQ(scope_keys(r.allowed.at("plugin:files|read_file")),
            (std::vector<std::optional<std::uint64_t>>{0, 0}));
  EXPECT_EQ(scope_keys(r.allowed.at("plugin:files|write_file")),
            (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(r.manifest_scopes.empty());
}

// The default set brings allow-write, which has commands but no scope, and allow-docs, which has
// no commands and so lands in manifest_scopes. deny-secrets adds its deny values to the same
// "files" record, and with no remote origin write_file has a single entry.
TEST(Scopes, APermissionWithoutCommandsScopesItsManifest) {
  const ManifestTable manifests = scoped_manifests();
  ResolvedCapability r = resolve(manifests, capability({"files:default", "files:deny-secrets"}));
  EXPECT_TRUE(r.scopes.empty());
  ASSERT_EQ(r.manifest_scopes.size(), 1u);
  EXPECT_EQ(r.manifest_scopes.at("files"),
            (ScopeValues{{path("$DOCS/*"), path("$PICTURES/*")}, {path("$DOCS/secret/*")}}));
  EXPECT_EQ(scope_keys(r.allowed.at("plugin:files|write_file")),
            (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
}

// Each merge files its scopes under keys after those already taken, and
// manifest-wide values accumulate in order.
TEST(Scopes, MergingKeepsKeysApartAndAppendsManifestValues) {
  // The second merge's own key 0, for allow-read-tmp, is filed as 1 because the first merge
  // already took 0; the third merge adds only manifest-wide deny values, appended after the second
  // merge's allow values.
  CommandAuthority authority;
  authority.manifests = scoped_manifests();
  merge(authority, resolve(authority.manifests, capability({"files:allow-read-home"})));
  merge(authority,
        resolve(authority.manifests, capability({"files:allow-read-tmp", "files:allow-docs"})));
  merge(authority, resolve(authority.manifests, capability({"files:deny-secrets"})));

  ASSERT_EQ(authority.scopes_by_id.size(), 2u);
  EXPECT_EQ(authority.scopes_by_id.at(0).allow, std::vector<Json>{path("$HOME/*")});
  EXPECT_EQ(authority.scopes_by_id.at(1).allow, std::vector<Json>{path("/tmp/*")});
  EXPECT_EQ(scope_keys(authority.allow_table.at("plugin:files|read_file")),
            (std::vector<std::optional<std::uint64_t>>{0, 1}));
  EXPECT_EQ(scope_keys(authority.allow_table.at("plugin:files|stat")),
            (std::vector<std::optional<std::uint64_t>>{1}));
  EXPECT_EQ(authority.scopes_by_manifest.at("files"),
            (ScopeValues{{path("$DOCS/*"), path("$PICTURES/*")}, {path("$DOCS/secret/*")}}));
}

TEST(Scopes, TheDecisionCarriesTheCommandsScope) {
  CommandAuthority authority;
  authority.manifests = scoped_manifests();
  merge(authority, resolve(authority.manifests,
                           capability({"files:allow-read-home", "files:allow-read-tmp",
                                       "files:default", "allow-notify", "core:window:default"})));
  // A second capability for another window: its scope does not reach main.
  Capability other = capability({"files:allow-read-tmp"});
  other.windows = {"other"};
  merge(authority, resolve(authority.manifests, other));

  // The Caller keeps a pointer to page, which must outlive every decide call below.
  const url::Url page = *url::parse("shell://localhost/");
  const Caller main{"main", "main", &page};
  struct Case {
    const char* command;
    ScopeValues scope;
  } cases[] = {
      {"plugin:files|read_file",
       {{path("$HOME/*"), path("/tmp/*"), path("$DOCS/*"), path("$PICTURES/*")},
        {path("$HOME/.ssh/*")}}},
      {"plugin:files|stat", {{path("/tmp/*"), path("$DOCS/*"), path("$PICTURES/*")}, {}}},
      {"plugin:files|write_file", {{path("$DOCS/*"), path("$PICTURES/*")}, {}}},
      {"notify", {}},
      {"plugin:window|title", {}},
  };
  // For each allowed command, the scope lists the keyed values of its matching entries in key
  // order, then the manifest-wide values. /tmp appears once for read_file, so the other window's
  // keyed entry is not counted, and commands from manifests without scopes get an empty value.
  for (const Case& c : cases) {
    Decision d = decide(authority, c.command, main);
    ASSERT_TRUE(d.allowed) << c.command;
    EXPECT_EQ(d.scope, c.scope) << c.command;
  }
  // Refused calls carry nothing.
  const Caller elsewhere{"third", "third", &page};
  // No merged capability names the window "third", so the call is refused and its scope is empty.
  Decision refused = decide(authority, "plugin:files|read_file", elsewhere);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.scope, ScopeValues{});
}

}  // namespace
}  // namespace platform::acl
