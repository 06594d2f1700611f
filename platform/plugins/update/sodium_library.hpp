// libsodium, loaded the first time an update key or signature is read
// rather than when the program starts: a later launch, which only hands its
// arguments to the running program, never maps it.
#pragma once

#include <sodium.h>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

// The libsodium functions the signature check uses.
struct SodiumLibrary {
  decltype(&::sodium_base642bin) base642bin;
  decltype(&::crypto_generichash) generichash;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

// Loaded and set up (sodium_init) once, then kept; the error says why it
// could not be.
Result<const SodiumLibrary*> sodium_library();

}  // namespace platform::plugins::update
