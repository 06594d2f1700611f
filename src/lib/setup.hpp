// The one-time set-up step: grants the web application's pages the
// program's commands, opens window "main" with its hooks, handles the links
// the program was started with, listens for later ones and starts the
// update loop.
#pragma once

#include <string>

#include "platform/core/app.hpp"
#include "src/lib/address_policy.hpp"

namespace quillmere {

// The run-time capability "remote" as compact JSON, members in byte order
// of their names.
std::string runtime_capability(const Url& app_url);

platform::Result<> setup(platform::App& app);

}  // namespace quillmere
