// The command authority: what the capabilities grant, resolved into entries
// per command key, and the access decision made for every page command.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/acl/glob.hpp"
#include "platform/core/acl/permissions.hpp"
#include "platform/core/acl/url_pattern.hpp"
#include "platform/core/error.hpp"
#include "platform/url/url.hpp"

namespace platform::acl {

// Where an entry lets a command come from: the shell's own local pages, or
// remote pages whose address matches a pattern.
struct LocalOrigin {};
struct RemoteOrigin {
  UrlPattern pattern;
};
using ExecutionOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct AllowedCommand {
  ExecutionOrigin origin;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_key;
};

// Command key -> entries, in ascending byte order of key.
using CommandTable = std::map<std::string, std::vector<AllowedCommand>>;

// Scope values: what a command may act on (allow) and may never act on
// (deny), in the form its plugin reads.
struct ScopeValues {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const ScopeValues&) const = default;
};

// Derived scope values the shell keeps per scope key; empty in this program.
struct ScopeValueStore {
  std::vector<Json> values;
};

struct CommandAuthority {
  ManifestTable manifests;
  CommandTable allow_table;
  CommandTable deny_table;
  std::map<std::uint64_t, ScopeValues> scopes_by_id;
  std::map<std::string, ScopeValues> scopes_by_manifest;
  std::map<std::uint64_t, ScopeValueStore> scope_value_cache;
  ScopeValueStore shared_scope_cache;
  bool checks_own_commands = true;
};

// A capability as written in JSON: identifier, optional description, the
// local switch (on when absent), window and web-view label patterns,
// permission references and remote URL patterns.
struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  std::vector<std::string> remote_urls;
};

// Parses a capability's JSON text; the error text begins "invalid capability".
Result<Capability> parse_capability(std::string_view text);

// The entries a capability grants and denies, by command key, in the order
// the rules produce them. A permission with scope values and commands gets a
// scope key (an index into `scopes`) on its commands' entries; one with
// scope values and no command adds them to its whole manifest.
struct ResolvedCapability {
  CommandTable allowed;
  CommandTable denied;
  std::vector<ScopeValues> scopes;
  std::map<std::string, ScopeValues> manifest_scopes;
};

// Resolves a capability's references against the manifests. Fails when a
// reference names a manifest that does not exist (the program's own is called
// "app manifest") or a permission or set that its manifest lacks.
Result<ResolvedCapability> resolve_capability(const ManifestTable& manifests,
                                              const Capability& capability);

// Appends the resolved entries under their keys, after the entries already
// there; their scopes are filed under fresh keys of the authority and the
// manifest-wide values appended to those already there.
void merge(CommandAuthority& authority, ResolvedCapability resolved);

// The page side of a decision.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  const url::Url* page;  // the page's address
};

// Whether an address is one of the shell's own local pages.
bool is_local_page(const url::Url& page);

// The shell's internal command that always passes the tables.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__shell|fetch_channel_data";

struct Decision {
  bool allowed = false;
  std::vector<AllowedCommand> entries;  // copies of the selected entries
  // What the command may act on: the values of the selected entries' scope
  // keys, then those of the command's whole manifest.
  ScopeValues scope;
};

// The access decision for one invoked command name.
Decision decide(const CommandAuthority& authority, std::string_view command, const Caller& caller);

// "Command {} not allowed by ACL".
std::string refused_text(std::string_view command);

// The authority as the shell keeps it: one mutex held for each decision and
// for each merge.
class AuthorityStore {
 public:
  explicit AuthorityStore(CommandAuthority authority) : authority_(std::move(authority)) {}
  Decision decide(std::string_view command, const Caller& caller) const;
  // Parses, resolves and merges a capability text.
  Result<> add_capability(std::string_view text);
  // Counts the changes to the tables: a decision remembered under one
  // generation holds until the next.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Runs `fn` with the authority under the lock (for inspection in tools and
  // tests).
  template <class Fn>
  auto inspect(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return fn(authority_);
  }

 private:
  mutable std::mutex mutex_;
  CommandAuthority authority_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace platform::acl
