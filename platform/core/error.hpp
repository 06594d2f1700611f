// Errors as values: every platform operation that can fail returns a
// Result<T>, holding the value or an Error with a readable text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace platform
