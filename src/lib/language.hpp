// The language of the program's two-language texts: Dutch when the user's
// first preferred language begins with "nl" (in any case), else English.
#pragma once

#include <string>
#include <vector>

#include "platform/core/app.hpp"

namespace quillmere {

// Only the first entry counts; an empty list or entry gives false.
bool is_dutch(const std::vector<std::string>& preferred_languages);
// Asks the platform for the user's languages afresh.
bool is_dutch(const platform::App& app);

}  // namespace quillmere
