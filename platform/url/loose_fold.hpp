// Reduces a text to what a lenient comparison of names sees, so that a check
// can match every spelling that some server or router would take for the
// same name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

// `text` (UTF-8; ill-formed bytes count as U+FFFD) with compatibility forms
// replaced (fullwidth letters, ligatures, the Kelvin sign, superscripts),
// case folded both ways (so that the dotless i and the long s, which only
// upper-case to ASCII, meet their ASCII letters too), invisible format
// characters removed and combining marks dropped. ASCII text comes back
// lower-cased and otherwise unchanged. Nothing when a text that is not ASCII
// cannot be folded (ICU cannot be loaded or fails): a caller that guards
// with the result then refuses.
std::optional<std::string> loose_fold(std::string_view text);

}  // namespace platform::url
