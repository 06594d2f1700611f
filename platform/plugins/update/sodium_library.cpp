/*
 * Loads the signature library at run time on first request and keeps the outcome. load opens the
 * shared object, looks up sodium_init and the three functions the signature check uses, then runs
 * sodium_init. sodium_library holds that result in a function-local static, which the language
 * initialises once even when several threads arrive first, so every later call returns the same
 * table or the same error without trying again.
 */
#include "platform/plugins/update/sodium_library.hpp"

#include <dlfcn.h>

#include <string>

namespace platform::plugins::update {
namespace {

constexpr const char* kSoname = QUILLMERE_SODIUM_SONAME;

Result<SodiumLibrary> load() {
  // Stays loaded for the life of the process.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(std::string("cannot load ") + kSoname + ": " + ::dlerror());
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    // Every symbol is still looked up, but only the first absent one is reported: with both
    // crypto_generichash and crypto_sign_verify_detached missing, the error names
    // crypto_generichash.
    if (slot == nullptr && missing.empty()) missing = name;
  };
  SodiumLibrary l{};
  decltype(&::sodium_init) init = nullptr;
  bind(init, "sodium_init");
  bind(l.base642bin, "sodium_base642bin");
  bind(l.generichash, "crypto_generichash");
  bind(l.sign_verify_detached, "crypto_sign_verify_detached");
  if (!missing.empty()) return fail(std::string(kSoname) + " has no " + missing);
  // Safe to race with nothing: done once, before anyone gets the functions.
  if (init() < 0) return fail("the signature library did not start");
  return l;
}

}  // namespace

Result<const SodiumLibrary*> sodium_library() {
  static const Result<SodiumLibrary> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace platform::plugins::update
