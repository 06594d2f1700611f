// Random bytes from the operating system's cryptographically secure source.
#pragma once

#include <cstdint>
#include <span>

#include "platform/core/error.hpp"

namespace platform {

Result<> fill_random(std::span<std::uint8_t> buffer);

}  // namespace platform
