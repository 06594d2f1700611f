#include "platform/url/icu_functions.hpp"

#include <dlfcn.h>

#include <optional>
#include <string_view>

// ICU's exported names carry its major version ("u_charType_72"); its
// headers rename each function so. The text of a name after that renaming:
#define PLATFORM_ICU_TEXT(x) #x
#define PLATFORM_ICU_NAME(x) PLATFORM_ICU_TEXT(x)

static_assert(std::string_view(QUILLMERE_ICU_SONAME) ==
                  "libicuuc.so." PLATFORM_ICU_NAME(U_ICU_VERSION_MAJOR_NUM),
              "the ICU loaded is the one whose headers are compiled against");

namespace platform::url {
namespace {

std::optional<IcuFunctions> load() {
  void* handle = ::dlopen(QUILLMERE_ICU_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  IcuFunctions f{};
  bool complete = true;
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    complete = complete && slot != nullptr;
  };
  bind(f.char_type, PLATFORM_ICU_NAME(u_charType));
  bind(f.combining_class, PLATFORM_ICU_NAME(u_getCombiningClass));
  bind(f.nfc_instance, PLATFORM_ICU_NAME(unorm2_getNFCInstance));
  bind(f.is_normalized, PLATFORM_ICU_NAME(unorm2_isNormalized));
  bind(f.normalize, PLATFORM_ICU_NAME(unorm2_normalize));
  bind(f.nfkc_casefold_instance, PLATFORM_ICU_NAME(unorm2_getNFKCCasefoldInstance));
  bind(f.nfd_instance, PLATFORM_ICU_NAME(unorm2_getNFDInstance));
  bind(f.to_upper, PLATFORM_ICU_NAME(u_strToUpper));
  bind(f.from_utf8, PLATFORM_ICU_NAME(u_strFromUTF8WithSub));
  bind(f.to_utf8, PLATFORM_ICU_NAME(u_strToUTF8WithSub));
  // The library stays loaded: the functions are used for the life of the
  // process.
  if (!complete) return std::nullopt;
  return f;
}

}  // namespace

const IcuFunctions* icu_functions() {
  static const std::optional<IcuFunctions> loaded = load();
  return loaded ? &*loaded : nullptr;
}

}  // namespace platform::url
