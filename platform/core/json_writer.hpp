// Writes JSON text fast: strings (the bulk of most values) go out in runs
// between the few characters JSON escapes, instead of one character at a
// time. Text that is not valid UTF-8 is written with U+FFFD in its place.
// The output is the same as nlohmann's dump() of the value (compact, no
// ASCII escaping, invalid UTF-8 replaced).
#pragma once

#include <string>

#include "platform/core/json.hpp"

namespace platform {

// Appends the JSON text of `value` to `out`.
void write_json(std::string& out, const Json& value);

}  // namespace platform
