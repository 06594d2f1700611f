// The few ICU functions the host parser and the lenient name folding use, loaded the first time a
// host needs Unicode normalization rather than when the program starts: a later launch, which only
// hands its arguments to the running program, then never maps ICU and its 30 MB of data.
#pragma once

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace platform::url {

struct IcuFunctions {
  decltype(&u_charType) char_type;
  decltype(&u_getCombiningClass) combining_class;
  decltype(&unorm2_getNFCInstance) nfc_instance;
  decltype(&unorm2_isNormalized) is_normalized;
  decltype(&unorm2_normalize) normalize;
  decltype(&unorm2_getNFKCCasefoldInstance) nfkc_casefold_instance;
  decltype(&unorm2_getNFDInstance) nfd_instance;
  decltype(&u_strToUpper) to_upper;
  decltype(&u_strFromUTF8WithSub) from_utf8;
  decltype(&u_strToUTF8WithSub) to_utf8;
};

// Loaded once and kept for the life of the process; null when ICU cannot be
// loaded, and then no host that needs normalization is accepted.
const IcuFunctions* icu_functions();

}  // namespace platform::url
