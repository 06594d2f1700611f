// Resolving capabilities against manifests, merging the result into the
// authority, and the access decision for page commands.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/acl/authority.hpp"
#include "tests/core/acl/manifests.hpp"

namespace platform::acl {
namespace {

using testing::sample_manifests;

// Tests how capabilities are resolved against the sample manifests, how the results are merged
// into a CommandAuthority, how decide() judges page commands, and how AuthorityStore wraps these
// steps. Data flows from capability JSON through parse_capability and resolve_capability to a
// ResolvedCapability, which merge() appends to the authority's allow and deny tables; decide()
// then reads those tables for a Caller. resolve chains the parse and resolve steps, resolve_refs
// builds a "main"-window capability from bare references, and authority_with merges several
// capabilities in the order given. keys collects table keys into a std::set, so the checks ignore
// order.
std::set<std::string> keys(const CommandTable& table) {
  std::set<std::string> out;
  for (const auto& [key, entries] : table) out.insert(key);
  return out;
}

// A parse error is passed on unchanged, so callers see parse and resolve failures through the same
// Result.
Result<ResolvedCapability> resolve(const ManifestTable& manifests, const char* json) {
  auto capability = parse_capability(json);
  if (!capability) return std::unexpected(capability.error());
  return resolve_capability(manifests, *capability);
}

// Only identifier, windows and permissions are filled; the remote list and the local flag keep
// their defaults.
Capability capability_with(std::vector<std::string> references) {
  Capability capability;
  capability.identifier = "test";
  capability.windows = {"main"};
  capability.permissions = std::move(references);
  return capability;
}

Result<ResolvedCapability> resolve_refs(std::vector<std::string> references) {
  return resolve_capability(sample_manifests(), capability_with(std::move(references)));
}

GlobPattern glob(const char* source) {
  // Dereferences the compile result without a check, so callers pass only patterns that compile.
  return *GlobPattern::compile(source);
}

std::string origin_text(const ExecutionOrigin& origin) {
  // A local origin prints as "local"; anything else is read as a RemoteOrigin and shown by its
  // pattern source.
  if (std::holds_alternative<LocalOrigin>(origin)) return "local";
  return std::get<RemoteOrigin>(origin).pattern.source();
}

// ------------------------------------------------------------- resolution

TEST(ResolveCapability, ReferencesToKeys) {
  struct Case {
    std::vector<std::string> references;
    std::set<std::string> allowed;
    std::set<std::string> denied;
  };
  const Case cases[] = {
      // Two levels of default sets, into the areas' own default sets only.
      {{"core:default"}, {"plugin:path|basename", "plugin:path|join", "plugin:window|title"}, {}},
      {{"core:path:default"}, {"plugin:path|basename", "plugin:path|join"}, {}},
      {{"core:window:allow-close"}, {"plugin:window|close"}, {}},
      // The program's own manifest has no default set: nothing, and no error.
      {{"default"}, {}, {}},
      {{"allow-notify"}, {"notify"}, {}},
      {{"allow-open-external"}, {"open_external"}, {}},
      {{"deny-notify"}, {}, {"notify"}},
      {{"dialog:allow-ask"}, {"plugin:dialog|message"}, {}},
      {{"dialog:deny-ask"}, {}, {"plugin:dialog|message"}},
      // A colon-free set member is looked up in the set's own manifest.
      {{"dialog:default"}, {"plugin:dialog|message"}, {}},
      {{"dialog:questions"}, {"plugin:dialog|message"}, {}},
      // "scope:home" names no manifest "scope", so it is fs's permission.
      {{"fs:default"}, {"plugin:fs|read_file"}, {}},
      {{"allow-notify", "deny-open-external", "core:window:default"},
       {"notify", "plugin:window|title"},
       {"open_external"}},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_refs(c.references);
    // The streamed message is built only when the assertion fails, so error() is read only from an
    // error result.
    ASSERT_TRUE(resolved) << c.references.front() << ": " << resolved.error().message;
    EXPECT_EQ(keys(resolved->allowed), c.allowed) << c.references.front();
    EXPECT_EQ(keys(resolved->denied), c.denied) << c.references.front();
  }
}

TEST(ResolveCapability, FailingReferences) {
  struct Case {
    const char* reference;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      // A bare command name is not a permission.
      {"notify", {"app manifest", "\"notify\""}},
      {"missing-perm", {"app manifest", "\"missing-perm\""}},
      {"nope:x", {"manifest \"nope\" not found"}},
      {"core:nope:default", {"manifest \"core:nope\" not found"}},
      {"dialog:allow-nothing", {"manifest \"dialog\"", "\"allow-nothing\""}},
      // Lookups are exact.
      {"Allow-notify", {"app manifest", "\"Allow-notify\""}},
      {"Dialog:allow-ask", {"manifest \"Dialog\" not found"}},
      // "path:default" would be "core:path" only through a set of "core".
      {"path:default", {"manifest \"path\" not found"}},
  };
  for (const Case& c : cases) {
    // A valid "allow-notify" comes first, so one bad reference must fail the whole capability
    // rather than be skipped.
    auto resolved = resolve_refs({"allow-notify", c.reference});
    ASSERT_FALSE(resolved) << c.reference;
    // Substring checks: the message must name the manifest it searched and quote the reference or
    // id it could not find.
    for (const std::string& part : c.mentions) {
      EXPECT_NE(resolved.error().message.find(part), std::string::npos) << resolved.error().message;
    }
  }
}

TEST(ResolveCapability, MissingAppManifestIsNamedAsSuch) {
  ManifestTable manifests = sample_manifests();
  // With the program's own manifest removed, even a reference that would normally succeed must
  // fail, and the error must say that manifest is missing.
  manifests.erase(std::string(kAppManifest));
  Capability capability = capability_with({"allow-notify"});
  auto resolved = resolve_capability(manifests, capability);
  ASSERT_FALSE(resolved);
  EXPECT_NE(resolved.error().message.find("app manifest not found"), std::string::npos)
      << resolved.error().message;
}

TEST(ResolveCapability, EntriesFollowPermissionsThenOrigins) {
  auto resolved = resolve(sample_manifests(), R"({
    "identifier": "both",
    "windows": ["main", "side"],
    "webviews": ["inner"],
    "permissions": ["dialog:allow-ask", "dialog:allow-confirm"],
    "remote": {"urls": ["https://app.example.com/*", "https://*.example.com/*"]}
  })");
  ASSERT_TRUE(resolved) << resolved.error().message;
  // Both dialog permissions name "message", so they collapse into one key holding entries from
  // each of them.
  ASSERT_EQ(keys(resolved->allowed), std::set<std::string>{"plugin:dialog|message"});
  const auto& entries = resolved->allowed.at("plugin:dialog|message");
  std::vector<std::string> origins;
  for (const AllowedCommand& e : entries) {
    origins.push_back(origin_text(e.origin));
    ASSERT_EQ(e.window_patterns.size(), 2u);
    EXPECT_EQ(e.window_patterns[0].source(), "main");
    EXPECT_EQ(e.window_patterns[1].source(), "side");
    ASSERT_EQ(e.webview_patterns.size(), 1u);
    EXPECT_EQ(e.webview_patterns[0].source(), "inner");
    EXPECT_EQ(e.scope_key, std::nullopt);
  }
  // Six entries: 2 permissions × (1 local + 2 remote origins). They are grouped by permission in
  // reference order; within each group the local entry comes first, then the URLs as listed.
  const std::vector<std::string> expected = {
      "local", "https://app.example.com/*", "https://*.example.com/*",
      "local", "https://app.example.com/*", "https://*.example.com/*"};
  EXPECT_EQ(origins, expected);
}

TEST(ResolveCapability, RemoteOnlyCapabilityHasNoLocalEntries) {
  // "local": false drops the local entry, so the one remote URL gives exactly one entry.
  auto resolved = resolve(sample_manifests(), R"({"identifier": "r", "local": false,
    "permissions": ["allow-notify"], "remote": {"urls": ["https://app.example.com/*"]}})");
  ASSERT_TRUE(resolved) << resolved.error().message;
  const auto& entries = resolved->allowed.at("notify");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(origin_text(entries[0].origin), "https://app.example.com/*");
}

TEST(ResolveCapability, BadPatternsFail) {
  struct Case {
    const char* json;
    const char* mentions;
  };
  const Case cases[] = {
      {R"({"identifier": "x", "permissions": [], "remote": {"urls": ["not a url"]}})", "not a url"},
      {R"({"identifier": "x", "permissions": [], "windows": ["main["]})", "main["},
      {R"({"identifier": "x", "permissions": [], "webviews": ["[z-a]"]})", "[z-a]"},
  };
  for (const Case& c : cases) {
    // Each bad remote URL, window pattern or webview pattern fails resolution, and the error
    // quotes the source text that failed.
    auto resolved = resolve(sample_manifests(), c.json);
    ASSERT_FALSE(resolved) << c.json;
    EXPECT_NE(resolved.error().message.find(c.mentions), std::string::npos)
        << resolved.error().message;
  }
}

using ResolveCapabilityDeathTest = ::testing::Test;

TEST(ResolveCapabilityDeathTest, MalformedSetMemberIsFatal) {
  ManifestTable manifests = sample_manifests();
  // An underscore member does not fit the identifier form, and resolution ends the process rather
  // than returning an error.
  manifests.at("dialog").sets.emplace("broken", testing::set("broken", {"allow_ask"}));
  Capability capability = capability_with({"dialog:broken"});
  EXPECT_DEATH((void)resolve_capability(manifests, capability), "malformed member \"allow_ask\"");
}

TEST(ResolveCapabilityDeathTest, SetCycleIsFatal) {
  ManifestTable manifests = sample_manifests();
  auto& dialog = manifests.at("dialog");
  // "two" has no colon, so it is looked up in dialog itself. "two" leads to "dialog:one", which
  // leads back to "two": a cycle, which aborts the process.
  dialog.sets.emplace("one", testing::set("one", {"allow-ask", "two"}));
  dialog.sets.emplace("two", testing::set("two", {"dialog:one"}));
  Capability capability = capability_with({"dialog:two"});
  EXPECT_DEATH((void)resolve_capability(manifests, capability), "leads back into itself");
}

// ----------------------------------------------------------------- merge

TEST(Merge, AppendsAfterExistingEntries) {
  CommandAuthority authority;
  // This entry is already in the table before the merge and must stay in front.
  authority.allow_table["notify"].push_back({LocalOrigin{}, {glob("first")}, {}, std::nullopt});

  ResolvedCapability resolved;
  resolved.allowed["notify"].push_back({LocalOrigin{}, {glob("second")}, {}, std::nullopt});
  resolved.allowed["plugin:path|join"].push_back({LocalOrigin{}, {glob("third")}, {}, {}});
  resolved.denied["open_external"].push_back({LocalOrigin{}, {glob("fourth")}, {}, {}});
  // Merged entries are appended after existing ones under the same key; new keys are created;
  // denied entries go to deny_table.
  merge(authority, std::move(resolved));

  const auto& notify = authority.allow_table.at("notify");
  ASSERT_EQ(notify.size(), 2u);
  EXPECT_EQ(notify[0].window_patterns[0].source(), "first");
  EXPECT_EQ(notify[1].window_patterns[0].source(), "second");
  ASSERT_EQ(authority.allow_table.at("plugin:path|join").size(), 1u);
  ASSERT_EQ(authority.deny_table.at("open_external").size(), 1u);
  EXPECT_EQ(authority.deny_table.at("open_external")[0].window_patterns[0].source(), "fourth");
}

// -------------------------------------------------------------- decisions

constexpr const char* kRemoteCapability = R"({
  "identifier": "remote",
  "permissions": ["allow-notify"],
  "remote": {"urls": ["https://app.example.com/*", "https://*.example.com/*"]},
  "windows": ["main"]
})";

// The shell's own page address. IsLocalPage shows which variants still count as local.
constexpr const char* kLocalPage = "shell://localhost/index.html";

struct Call {
  const char* command;
  const char* page;
  const char* window;
  // Defaults to an empty webview label, so most cases match on the window label alone.
  const char* webview = "";
};

Decision decide_call(const CommandAuthority& authority, const Call& call) {
  // Caller keeps a pointer to this parsed page, which lives until decide returns.
  auto page = url::parse(call.page);
  EXPECT_TRUE(page) << call.page;
  return decide(authority, call.command, Caller{call.window, call.webview, &*page});
}

CommandAuthority authority_with(std::initializer_list<const char*> capabilities) {
  CommandAuthority authority;
  authority.manifests = sample_manifests();
  // Each capability is resolved against the authority's own manifests and merged in list order. A
  // failing one is reported and left out.
  for (const char* json : capabilities) {
    auto resolved = resolve(authority.manifests, json);
    EXPECT_TRUE(resolved) << resolved.error().message;
    if (resolved) merge(authority, std::move(*resolved));
  }
  return authority;
}

struct Expectation {
  Call call;
  bool allowed;
};

void expect_decisions(const CommandAuthority& authority, const std::vector<Expectation>& cases) {
  for (const Expectation& c : cases) {
    Decision d = decide_call(authority, c.call);
    EXPECT_EQ(d.allowed, c.allowed) << c.call.command << " from " << c.call.page << " in "
                                    << c.call.window << "/" << c.call.webview;
    if (!d.allowed) {
      // A refusal must never carry entries; only allowed decisions list what matched.
      EXPECT_TRUE(d.entries.empty());
    }
  }
}

TEST(Decide, RemoteCapability) {
  CommandAuthority authority = authority_with({kRemoteCapability});
  // The wildcard-subdomain pattern needs a subdomain, so the bare domain fails. The http scheme
  // fails. Window labels and command names are case-sensitive. The local page passes through the
  // capability's default local entry.
  expect_decisions(authority, {
                                  {{"notify", "https://app.example.com/x", "main"}, true},
                                  {{"notify", "https://docs.example.com/x?y#z", "main"}, true},
                                  {{"notify", "https://evil.test/", "main"}, false},
                                  {{"notify", "https://example.com/", "main"}, false},
                                  {{"notify", "http://app.example.com/x", "main"}, false},
                                  {{"notify", "https://app.example.com/x", "other"}, false},
                                  {{"notify", "https://app.example.com/x", "Main"}, false},
                                  {{"notify", kLocalPage, "main"}, true},
                                  {{"notify", kLocalPage, "other"}, false},
                                  {{"Notify", kLocalPage, "main"}, false},
                                  {{"Notify", "https://app.example.com/x", "main"}, false},
                                  {{"open_external", kLocalPage, "main"}, false},
                                  // Not the shell's own page address.
                                  {{"notify", "http://shell.localhost/", "main"}, false},
                              });
}

TEST(Decide, AllowedDecisionCarriesTheMatchingEntries) {
  CommandAuthority authority = authority_with({kRemoteCapability});
  Decision d = decide_call(authority, {"notify", "https://app.example.com/x", "main"});
  ASSERT_TRUE(d.allowed);
  // Both remote patterns match the app subdomain, so the decision carries both entries in table
  // order.
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(origin_text(d.entries[0].origin), "https://app.example.com/*");
  EXPECT_EQ(origin_text(d.entries[1].origin), "https://*.example.com/*");

  Decision local = decide_call(authority, {"notify", kLocalPage, "main"});
  ASSERT_TRUE(local.allowed);
  ASSERT_EQ(local.entries.size(), 1u);
  EXPECT_EQ(origin_text(local.entries[0].origin), "local");
}

TEST(Decide, OwnCommandsNeedTheTablesWhileChecked) {
  CommandAuthority authority = authority_with({});
  // Own commands are checked by default, so with empty tables even the local page is refused.
  ASSERT_TRUE(authority.checks_own_commands);
  expect_decisions(authority, {
                                  {{"notify", kLocalPage, "main"}, false},
                                  {{"notify", "https://app.example.com/x", "main"}, false},
                              });
}

TEST(Decide, UncheckedOwnCommandsPassOnlyForLocalPages) {
  CommandAuthority authority = authority_with({});
  authority.checks_own_commands = false;
  // With checking off, any non-plugin command from the local page passes, with no entries. Remote
  // pages and "plugin:" commands still need a table entry.
  expect_decisions(authority, {
                                  {{"notify", kLocalPage, "main"}, true},
                                  {{"anything_at_all", kLocalPage, "any"}, true},
                                  {{"notify", "https://app.example.com/x", "main"}, false},
                                  {{"notify", "http://shell.localhost/", "main"}, false},
                                  // Plugin commands always go through the tables.
                                  {{"plugin:window|title", kLocalPage, "main"}, false},
                              });
  Decision d = decide_call(authority, {"notify", kLocalPage, "main"});
  EXPECT_TRUE(d.entries.empty());
}

TEST(Decide, DenyBeatsAllowForItsOriginsWhateverTheLabels) {
  // The denial is remote-only and names a window nobody uses.
  CommandAuthority authority = authority_with({kRemoteCapability, R"({
    "identifier": "deny-docs", "local": false, "windows": ["nobody"],
    "permissions": ["deny-notify"], "remote": {"urls": ["https://docs.example.com/*"]}})"});
  // The denial matches by origin whatever the window labels are: its "nobody" window still blocks
  // "main" on docs pages, while other remote pages and the local page pass.
  expect_decisions(authority, {
                                  {{"notify", "https://docs.example.com/x", "main"}, false},
                                  {{"notify", "https://app.example.com/x", "main"}, true},
                                  {{"notify", kLocalPage, "main"}, true},
                              });
  CommandAuthority local_deny =
      authority_with({kRemoteCapability, R"({"identifier": "d", "permissions": ["deny-notify"]})"});
  // A denial with a default local origin blocks only the local page; remote grants still pass.
  expect_decisions(local_deny, {
                                   {{"notify", kLocalPage, "main"}, false},
                                   {{"notify", "https://app.example.com/x", "main"}, true},
                               });
}

TEST(Decide, BuiltInLocalOnlyEntry) {
  CommandAuthority authority;
  authority.allow_table["plugin:window|title"].push_back(
      {LocalOrigin{}, {glob("main")}, {}, std::nullopt});
  // An entry with only a local origin and the exact window "main": other labels, remote pages,
  // other commands and a differently cased plugin name are all refused.
  expect_decisions(authority,
                   {
                       {{"plugin:window|title", kLocalPage, "main"}, true},
                       {{"plugin:window|title", kLocalPage, "Main"}, false},
                       {{"plugin:window|title", kLocalPage, "other"}, false},
                       {{"plugin:window|title", "https://app.example.com/", "main"}, false},
                       {{"plugin:window|close", kLocalPage, "main"}, false},
                       {{"plugin:Window|title", kLocalPage, "main"}, false},
                   });
}

TEST(Decide, WebviewPatternAloneSuffices) {
  CommandAuthority authority = authority_with(
      {R"({"identifier": "w", "webviews": ["inner-*"], "permissions": ["allow-notify"]})"});
  // A webview pattern alone is enough. A window label that fits the pattern does not match when
  // the webview label is empty.
  expect_decisions(authority, {
                                  {{"notify", kLocalPage, "main", "inner-1"}, true},
                                  {{"notify", kLocalPage, "main", "outer"}, false},
                                  {{"notify", kLocalPage, "inner-1", ""}, false},
                              });
}

TEST(Decide, ChannelFetchAlwaysPasses) {
  CommandAuthority authority;
  // A deny entry matching every window name must not block the channel fetch command.
  authority.deny_table[std::string(kChannelFetchCommand)].push_back(
      {LocalOrigin{}, {glob("*")}, {}, std::nullopt});
  for (const char* page : {kLocalPage, "https://evil.test/"}) {
    // It passes from both the local page and a remote page, and the decision carries no entries.
    Decision d = decide_call(authority, {kChannelFetchCommand.data(), page, "x"});
    EXPECT_TRUE(d.allowed) << page;
    EXPECT_TRUE(d.entries.empty());
  }
}

TEST(Decide, MissingPageAddressCountsAsUnmatchedRemote) {
  CommandAuthority authority = authority_with({kRemoteCapability});
  authority.checks_own_commands = false;
  // A null page matches neither the local entry nor any remote pattern, even with own-command
  // checks turned off.
  EXPECT_FALSE(decide(authority, "notify", Caller{"main", "", nullptr}).allowed);
}

TEST(IsLocalPage, OnlyTheShellsOwnAddress) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"shell://localhost/index.html", true}, {"shell://localhost/", true},
      {"SHELL://localhost/a?b#c", true},      {"shell://localhost.evil/", false},
      {"shell://LOCALHOST/", false},  // opaque host: compared as written
      {"http://shell.localhost/", false},     {"https://localhost/", false},
      {"http://localhost/", false},
  };
  for (const Case& c : cases) {
    auto page = url::parse(c.url);
    ASSERT_TRUE(page) << c.url;
    EXPECT_EQ(is_local_page(*page), c.local) << c.url;
  }
}

TEST(RefusedText, NamesTheCommand) {
  EXPECT_EQ(refused_text("notify"), "Command notify not allowed by ACL");
  EXPECT_EQ(refused_text("plugin:dialog|message"),
            "Command plugin:dialog|message not allowed by ACL");
}

// ---------------------------------------------------------------- store

TEST(AuthorityStore, AddCapabilityThenDecide) {
  CommandAuthority authority;
  authority.manifests = sample_manifests();
  // The store takes the authority by move; all later reads go through decide and inspect.
  AuthorityStore store(std::move(authority));
  auto page = url::parse("https://app.example.com/x");
  ASSERT_TRUE(page);
  const Caller caller{"main", "", &*page};

  EXPECT_FALSE(store.decide("notify", caller).allowed);
  ASSERT_TRUE(store.add_capability(kRemoteCapability));
  EXPECT_TRUE(store.decide("notify", caller).allowed);
  // One remote capability adds three "notify" entries: local plus two remote patterns.
  EXPECT_EQ(
      store.inspect([](const CommandAuthority& a) { return a.allow_table.at("notify").size(); }),
      3u);

  // Text that is not valid JSON fails with a message beginning "invalid capability", and an
  // unknown manifest is named in quotes.
  auto bad_json = store.add_capability("{");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().message.starts_with("invalid capability"));
  auto unknown = store.add_capability(R"({"identifier": "u", "permissions": ["nope:x"]})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("\"nope\""), std::string::npos);
  // A failed capability leaves nothing behind.
  EXPECT_EQ(store.inspect([](const CommandAuthority& a) { return a.allow_table.size(); }), 1u);
}

}  // namespace
}  // namespace platform::acl
