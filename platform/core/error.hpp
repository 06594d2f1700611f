// Errors as values: every platform operation that can fail returns a
// Result<T>, holding the value or an Error with a readable text. A Result
// cannot be dropped silently: ignoring one is written out as (void) where
// the failure truly does not matter.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
  std::string message;
};

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // From the plain form, as the monadic operations of std::expected give it.
  Result(Base other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace platform
