#include "platform/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/url/utf8.hpp"

namespace platform {

namespace {

std::unexpected<Error> errno_failure(const std::filesystem::path& path) {
  return fail(path.string() + ": " + std::strerror(errno));
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::optional<std::size_t> max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_failure(path);
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto failure = errno_failure(path);
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (max_bytes && text.size() > *max_bytes) {
      ::close(fd);
      return fail(path.string() + ": larger than " + std::to_string(*max_bytes) + " bytes");
    }
  }
  ::close(fd);
  if (!url::is_valid_utf8(text)) return fail(path.string() + ": not valid UTF-8");
  return text;
}

Result<> write_file(const std::filesystem::path& path, std::span<const char> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_failure(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto failure = errno_failure(path);
      ::close(fd);
      return failure;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return errno_failure(path);
  return {};
}

Result<> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  return {};
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace platform
