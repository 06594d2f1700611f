// The JSON value type of the platform API (command arguments and answers,
// plugin settings, event payloads). Objects keep their members in the order
// they were written, so answers reach the page as the program built them.
#pragma once

#include <nlohmann/json.hpp>

namespace platform {

using Json = nlohmann::ordered_json;

}  // namespace platform
