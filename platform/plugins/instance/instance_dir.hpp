// The private folder that holds the single-instance lock and socket.
#pragma once

#include <filesystem>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/paths.hpp"

namespace platform::instance {

// $XDG_RUNTIME_DIR/<id> when XDG_RUNTIME_DIR is a private folder of this
// user; else <cache home>/<id>/run ($XDG_CACHE_HOME, or ~/.cache). The
// folder is created 0700 and used only when it is a real folder owned by
// this user with no access for others: a folder another user made or
// opened is never used (a shared folder such as /tmp is never a candidate).
// Fails, saying why, when there is no such folder.
Result<std::filesystem::path> instance_dir(const EnvLookup& env, const std::string& identifier);

}  // namespace platform::instance
