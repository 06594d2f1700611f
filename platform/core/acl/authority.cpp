// Capabilities: parsing their JSON, resolving their permission references
// against the manifests into per-command entries, merging those into the
// authority, and the access decision for every command a page invokes.
#include "platform/core/acl/authority.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::acl {
namespace {

// ---------------------------------------------------------------- parsing

Result<std::vector<std::string>> string_array(const Json& value, std::string_view member) {
  // Every failure names the member as given, so a nested member such as "remote.urls" shows its
  // full path in the message.
  auto error = [&](std::string_view what) {
    return fail("invalid capability: member \"" + std::string(member) + "\" " + std::string(what));
  };
  // A non-array value fails, null included; an empty array passes and gives an empty list.
  if (!value.is_array()) return error("must be an array of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    // One non-string item fails the whole member, so no partial list is ever returned.
    if (!item.is_string()) return error("must hold only strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<> read_remote(const Json& value, Capability& capability) {
  // "urls" is the only member accepted here, and it is required, so an empty object such as {}
  // fails at the check after the loop.
  if (!value.is_object()) return fail("invalid capability: member \"remote\" must be an object");
  bool has_urls = false;
  for (const auto& [key, member] : value.items()) {
    if (key != "urls") {
      return fail("invalid capability: unknown member \"remote." + key + "\"");
    }
    auto urls = string_array(member, "remote.urls");
    if (!urls) return std::unexpected(urls.error());
    capability.remote_urls = std::move(*urls);
    has_urls = true;
  }
  if (!has_urls) return fail("invalid capability: member \"remote\" needs \"urls\"");
  return {};
}

// ------------------------------------------------------------- resolution

std::string manifest_label(std::string_view manifest) {
  // Used only for error text: the program's own manifest reads "app manifest", any other reads
  // manifest "<name>".
  if (manifest == kAppManifest) return "app manifest";
  return "manifest \"" + std::string(manifest) + "\"";
}

// Prints to stderr and aborts; it is called only for defects in the built-in manifests, never for
// a capability's own mistakes.
[[noreturn]] void invariant_failure(const std::string& what) {
  std::fprintf(stderr, "permission manifests broken: %s\n", what.c_str());
  std::abort();
}

// Both fields point into the ManifestTable passed to resolve_capability (its key and its
// permission), so they stay valid only while that table is unchanged.
struct ResolvedPermission {
  std::string_view manifest;
  const Permission* permission;
};

// Walks references down to permissions. Manifests are built into the
// program, so a set member that is malformed, or a chain of sets that leads
// back into itself, is a defect in that data: both stop the program rather
// than quietly granting less than intended.
class Resolver {
 public:
  // The reference is used only to word the error text; the walk itself starts at resolve().
  Resolver(const ManifestTable& manifests, std::string_view reference)
      : manifests_(manifests), reference_(reference) {}

  // Resolves `name` inside `manifest`.
  Result<> resolve(ManifestTable::const_iterator manifest, std::string_view name) {
    const PermissionManifest& m = manifest->second;
    // "default" is checked before the maps, so a permission or set named "default" is never
    // reached by that name; a manifest without a default set resolves it to nothing, without
    // error.
    if (name == "default") {
      if (m.default_set) return expand(manifest, *m.default_set);
      return {};
    }
    // Permissions are searched before sets, so a name that is in both resolves to the permission.
    if (auto p = m.permissions.find(std::string(name)); p != m.permissions.end()) {
      out_.push_back({manifest->first, &p->second});
      return {};
    }
    if (auto s = m.sets.find(std::string(name)); s != m.sets.end()) {
      return expand(manifest, s->second);
    }
    // The message quotes the capability's reference, not the inner set member that failed, so a
    // missing name deep in a chain still points at the line the capability wrote.
    return fail("permission \"" + std::string(reference_) +
                "\": " + manifest_label(manifest->first) + " has no permission or set \"" +
                std::string(name) + "\"");
  }

  // Called once, after resolve(), to hand over the permissions in the order they were reached.
  std::vector<ResolvedPermission> take() { return std::move(out_); }

 private:
  Result<> expand(ManifestTable::const_iterator manifest, const PermissionSet& set) {
    // Only the sets on the current path are open, so a set reached twice along separate paths is
    // not a loop; its permissions are simply added twice.
    for (const PermissionSet* open : open_sets_) {
      if (open == &set) {
        invariant_failure("set \"" + set.identifier + "\" of " + manifest_label(manifest->first) +
                          " leads back into itself");
      }
    }
    // Pushed before the members and popped after them, so open_sets_ always holds the chain from
    // the reference down to the set being expanded.
    open_sets_.push_back(&set);
    for (const std::string& member : set.permissions) {
      if (!is_valid_identifier(member)) {
        invariant_failure("set \"" + set.identifier + "\" of " + manifest_label(manifest->first) +
                          " has the malformed member \"" + member + "\"");
      }
      // "<manifest>:<name>" when the manifest exists; anything else is a
      // name inside the set's own manifest.
      auto target = manifest;
      std::string_view name = member;
      // The manifest part ends at the last colon: "core:event:default" gives manifest "core:event"
      // and name "default"; if no manifest has that name, the whole member is looked up as a name
      // in the set's own manifest.
      if (std::size_t colon = member.rfind(':'); colon != std::string::npos) {
        if (auto other = manifests_.find(member.substr(0, colon)); other != manifests_.end()) {
          target = other;
          name = std::string_view(member).substr(colon + 1);
        }
      }
      if (auto r = resolve(target, name); !r) return r;
    }
    open_sets_.pop_back();
    return {};
  }

  const ManifestTable& manifests_;
  std::string_view reference_;
  std::vector<const PermissionSet*> open_sets_;
  std::vector<ResolvedPermission> out_;
};

// Appends in order and keeps duplicates; nothing is merged or sorted.
void append_values(ScopeValues& into, const ScopeValues& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

// The manifest a command key was made from: the program's own for a bare
// name, else the plugin's catalogue or the core area's.
std::string manifest_of_key(const ManifestTable& manifests, std::string_view key) {
  // For example "plugin:fs|read" gives "fs" when the table has a manifest "fs", else "core:fs"; a
  // key without '|' uses the whole rest as the area, and a bare command such as "greet" maps to
  // the program's manifest.
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (!key.starts_with(kPluginPrefix)) return std::string(kAppManifest);
  key.remove_prefix(kPluginPrefix.size());
  std::string area(key.substr(0, key.find('|')));
  if (manifests.contains(area)) return area;
  return "core:" + area;
}

// Values come in entry order, each selected entry's scope key first, then the whole manifest's
// values; entries without a key, or with a key that has no stored values, add nothing.
ScopeValues command_scope(const CommandAuthority& authority, std::string_view key,
                          const std::vector<AllowedCommand>& entries) {
  ScopeValues scope;
  for (const AllowedCommand& entry : entries) {
    if (!entry.scope_key) continue;
    if (auto values = authority.scopes_by_id.find(*entry.scope_key);
        values != authority.scopes_by_id.end())
      append_values(scope, values->second);
  }
  if (auto whole = authority.scopes_by_manifest.find(manifest_of_key(authority.manifests, key));
      whole != authority.scopes_by_manifest.end())
    append_values(scope, whole->second);
  return scope;
}

// A local entry matches only local pages; a remote entry matches only non-local pages that have an
// address matching its pattern, so a missing address matches neither kind.
bool origin_matches(const ExecutionOrigin& origin, bool page_is_local, const url::Url* page) {
  if (std::holds_alternative<LocalOrigin>(origin)) return page_is_local;
  return !page_is_local && page && std::get<RemoteOrigin>(origin).pattern.matches(*page);
}

// An empty pattern list matches no label.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  for (const GlobPattern& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

}  // namespace

Result<Capability> parse_capability(std::string_view text) {
  // Parsing without exceptions gives a discarded value on malformed text, which is checked next.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail("invalid capability: not JSON");
  if (!json.is_object()) return fail("invalid capability: not a JSON object");

  Capability capability;
  bool has_identifier = false;
  bool has_permissions = false;
  // Any member not handled below fails the whole capability; "local" keeps its default of true
  // when absent.
  for (const auto& [key, value] : json.items()) {
    auto wrong_type = [&](std::string_view type) {
      return fail("invalid capability: member \"" + key + "\" must be " + std::string(type));
    };
    if (key == "identifier") {
      if (!value.is_string()) return wrong_type("a string");
      capability.identifier = value.get<std::string>();
      has_identifier = true;
    } else if (key == "description") {
      if (!value.is_string()) return wrong_type("a string");
      capability.description = value.get<std::string>();
    } else if (key == "local") {
      if (!value.is_boolean()) return wrong_type("a boolean");
      capability.local = value.get<bool>();
    } else if (key == "windows" || key == "webviews" || key == "permissions") {
      auto list = string_array(value, key);
      if (!list) return std::unexpected(list.error());
      if (key == "windows") {
        capability.windows = std::move(*list);
      } else if (key == "webviews") {
        capability.webviews = std::move(*list);
      } else {
        capability.permissions = std::move(*list);
        has_permissions = true;
      }
    } else if (key == "remote") {
      if (auto r = read_remote(value, capability); !r) return std::unexpected(r.error());
    } else if (key == "platforms") {
      // Accepted for manifests shared with other platforms; every capability
      // applies here.
      if (!value.is_array()) return wrong_type("an array");
    } else {
      return fail("invalid capability: unknown member \"" + key + "\"");
    }
  }
  if (!has_identifier) return fail("invalid capability: missing member \"identifier\"");
  if (capability.identifier.empty()) return fail("invalid capability: empty identifier");
  // "permissions" must be present but may be empty, which parses to a capability that grants
  // nothing.
  if (!has_permissions) return fail("invalid capability: missing member \"permissions\"");
  // References are checked here so that resolution can split them at a colon without meeting
  // malformed text.
  for (const std::string& reference : capability.permissions) {
    if (!is_valid_identifier(reference)) {
      return fail("invalid capability: malformed permission reference \"" + reference + "\"");
    }
  }
  return capability;
}

Result<ResolvedCapability> resolve_capability(const ManifestTable& manifests,
                                              const Capability& capability) {
  auto error = [&](const std::string& why) {
    return fail("capability \"" + capability.identifier + "\": " + why);
  };

  // Origins are the local one (if enabled) then one per remote URL; each command later gets one
  // entry per origin.
  std::vector<ExecutionOrigin> origins;
  if (capability.local) origins.emplace_back(LocalOrigin{});
  for (const std::string& text : capability.remote_urls) {
    auto pattern = UrlPattern::compile(text);
    if (!pattern) return error(pattern.error().message);
    origins.emplace_back(RemoteOrigin{std::move(*pattern)});
  }
  auto compile_all =
      [](const std::vector<std::string>& sources) -> Result<std::vector<GlobPattern>> {
    std::vector<GlobPattern> out;
    out.reserve(sources.size());
    for (const std::string& source : sources) {
      auto pattern = GlobPattern::compile(source);
      if (!pattern) return std::unexpected(pattern.error());
      out.push_back(std::move(*pattern));
    }
    return out;
  };
  auto windows = compile_all(capability.windows);
  if (!windows) return error(windows.error().message);
  auto webviews = compile_all(capability.webviews);
  if (!webviews) return error(webviews.error().message);

  std::vector<ResolvedPermission> permissions;
  for (const std::string& reference : capability.permissions) {
    std::string_view manifest_name = kAppManifest;
    std::string_view name = reference;
    // As in the resolver, the last colon splits "fs:default" into manifest "fs" and name
    // "default"; a reference without a colon names the program's own manifest. Unlike set members,
    // a manifest that is not found here is an error.
    if (std::size_t colon = reference.rfind(':'); colon != std::string::npos) {
      manifest_name = std::string_view(reference).substr(0, colon);
      name = std::string_view(reference).substr(colon + 1);
    }
    auto manifest = manifests.find(std::string(manifest_name));
    if (manifest == manifests.end()) {
      return error("permission \"" + reference + "\": " + manifest_label(manifest_name) +
                   " not found");
    }
    Resolver resolver(manifests, reference);
    if (auto r = resolver.resolve(manifest, name); !r) return error(r.error().message);
    for (ResolvedPermission& p : resolver.take()) permissions.push_back(p);
  }

  ResolvedCapability resolved;
  auto add = [&](CommandTable& table, std::string_view manifest, const std::string& command,
                 std::optional<std::uint64_t> scope_key) {
    // operator[] creates the key even when origins is empty, so a capability with local off and no
    // remote URLs leaves keys whose entry lists are empty and grant nothing.
    std::vector<AllowedCommand>& entries = table[command_key(manifest, command)];
    for (const ExecutionOrigin& origin : origins)
      entries.push_back(AllowedCommand{origin, *windows, *webviews, scope_key});
  };
  for (const ResolvedPermission& p : permissions) {
    const Permission& permission = *p.permission;
    const bool scoped = permission.scope_allow || permission.scope_deny;
    ScopeValues values;
    if (permission.scope_allow) values.allow = *permission.scope_allow;
    if (permission.scope_deny) values.deny = *permission.scope_deny;
    std::optional<std::uint64_t> scope_key;
    const bool has_commands =
        !permission.commands_allow.empty() || !permission.commands_deny.empty();
    // Scope keys count up from 0 in the order scoped permissions with commands are met: the first
    // gets 0, the next 1. Scoped permissions without commands go to their manifest instead, and
    // unscoped ones leave the key empty.
    if (scoped && has_commands) {
      scope_key = resolved.scopes.size();
      resolved.scopes.push_back(std::move(values));
    } else if (scoped) {
      append_values(resolved.manifest_scopes[std::string(p.manifest)], values);
    }
    for (const std::string& command : permission.commands_allow)
      add(resolved.allowed, p.manifest, command, scope_key);
    for (const std::string& command : permission.commands_deny)
      add(resolved.denied, p.manifest, command, scope_key);
  }
  return resolved;
}

void merge(CommandAuthority& authority, ResolvedCapability resolved) {
  // The capability's scope keys count from 0; in the authority they follow
  // the keys already taken.
  const std::uint64_t first_key =
      authority.scopes_by_id.empty() ? 0 : authority.scopes_by_id.rbegin()->first + 1;
  auto append = [&](CommandTable& into, CommandTable& from) {
    for (auto& [key, entries] : from) {
      std::vector<AllowedCommand>& target = into[key];
      for (AllowedCommand& entry : entries) {
        // Shifts the key inside the capability's own copy, which merge owns by value, before
        // moving the entry in.
        if (entry.scope_key) *entry.scope_key += first_key;
        target.push_back(std::move(entry));
      }
    }
  };
  append(authority.allow_table, resolved.allowed);
  append(authority.deny_table, resolved.denied);
  // Every new key is above the old maximum, so emplace never meets an existing key.
  for (std::size_t i = 0; i < resolved.scopes.size(); ++i)
    authority.scopes_by_id.emplace(first_key + i, std::move(resolved.scopes[i]));
  for (auto& [manifest, values] : resolved.manifest_scopes)
    append_values(authority.scopes_by_manifest[manifest], values);
}

bool is_local_page(const url::Url& page) {
  // Only the scheme and an exact host of "localhost" are compared; port and path play no part.
  return page.scheme() == "shell" && page.host() == std::optional<std::string_view>("localhost");
}

Decision decide(const CommandAuthority& authority, std::string_view command, const Caller& caller) {
  // A missing page address counts as remote and matches no pattern.
  const bool local = caller.page && is_local_page(*caller.page);
  // The channel fetch command passes before any table is read, even without a page address.
  if (command == kChannelFetchCommand) return {true, {}, {}};
  const bool own_command = !command.starts_with("plugin:");
  // Own commands from a local page skip the tables only when checks_own_commands is turned off; it
  // is on by default.
  if (own_command && local && !authority.checks_own_commands) return {true, {}, {}};

  // The tables are keyed by std::string with the plain ordering, so the
  // lookup needs an owned key.
  const std::string key(command);
  // Deny wins: any deny entry whose origin matches refuses at once, and its window and web-view
  // patterns are not consulted.
  if (auto denied = authority.deny_table.find(key); denied != authority.deny_table.end()) {
    for (const AllowedCommand& entry : denied->second) {
      if (origin_matches(entry.origin, local, caller.page)) return {false, {}, {}};
    }
  }
  Decision decision;
  if (auto allowed = authority.allow_table.find(key); allowed != authority.allow_table.end()) {
    // An allow entry is selected when its origin matches and either the web-view label or the
    // window label matches one of its patterns.
    for (const AllowedCommand& entry : allowed->second) {
      if (!origin_matches(entry.origin, local, caller.page)) continue;
      if (any_matches(entry.webview_patterns, caller.webview_label) ||
          any_matches(entry.window_patterns, caller.window_label)) {
        decision.entries.push_back(entry);
      }
    }
  }
  decision.allowed = !decision.entries.empty();
  // Scope values are gathered only for an allowed command; a refusal carries an empty scope.
  if (decision.allowed) decision.scope = command_scope(authority, key, decision.entries);
  return decision;
}

std::string refused_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// The decision is returned by value, copies of entries and scope included, so nothing in it refers
// to the authority once the lock is released.
Decision AuthorityStore::decide(std::string_view command, const Caller& caller) const {
  std::lock_guard lock(mutex_);
  return acl::decide(authority_, command, caller);
}

// Parsing or resolving failures return before the lock is taken, leaving the tables and the
// generation unchanged.
Result<> AuthorityStore::add_capability(std::string_view text) {
  auto capability = parse_capability(text);
  if (!capability) return std::unexpected(capability.error());
  // The manifests are fixed when the store is made (nothing here or in
  // inspect() changes them), so resolving may read them without the lock.
  auto resolved = resolve_capability(authority_.manifests, *capability);
  if (!resolved) return std::unexpected(resolved.error());
  std::lock_guard lock(mutex_);
  merge(authority_, std::move(*resolved));
  // Raised while the lock is still held, after the merge, so a reader who sees the new generation
  // decides against the merged tables.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

}  // namespace platform::acl
