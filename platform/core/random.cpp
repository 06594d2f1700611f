/*
 * Fills the whole buffer from getrandom, looping because a call can return fewer bytes than asked
 * or be interrupted; any other error is returned with its system text.
 */
#include "platform/core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {

Result<> fill_random(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform
