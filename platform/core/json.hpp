// The JSON value type of the platform API (command arguments and answers,
// plugin settings, event payloads).
#pragma once

#include <nlohmann/json.hpp>

namespace platform {

using Json = nlohmann::json;

}  // namespace platform
