// The outcome that an asynchronous desktop service hands its completion,
// for backends that answer at once (headless); "no answer" when none came.
#pragma once

#include <optional>
#include <utility>

#include "platform/core/backend.hpp"

namespace platform::testing {

template <class Start>
Result<> outcome_of(Start start) {
  std::optional<Result<>> got;
  start([&got](Result<> r) { got = std::move(r); });
  if (!got) return fail("no answer");
  return std::move(*got);
}

}  // namespace platform::testing
