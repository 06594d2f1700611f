/*
 * Wraps POSIX file and folder calls so that each failure comes back as a Result holding the path
 * and the system's error text. Reads accept only a regular file and check UTF-8 once the whole
 * content is in memory. Writes go to an exclusive temporary file in the same folder, which is then
 * renamed over the target. The private-folder and private-file helpers open the entry once, then
 * check its owner, type and mode through that descriptor rather than by name.
 */
#include "platform/core/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/url/utf8.hpp"

namespace platform {

namespace {

// Reads errno, so it must run before any later call that could change errno; this is why callers
// build the failure before closing or unlinking.
std::unexpected<Error> errno_failure(const std::filesystem::path& path) {
  return fail(path.string() + ": " + std::strerror(errno));
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::optional<std::size_t> max_bytes) {
  // O_NOFOLLOW makes open fail on a symbolic link, and O_NONBLOCK keeps open from waiting on a
  // FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_failure(path);
  struct stat st;
  // The type is checked on the opened descriptor, so the entry tested is the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path.string() + ": not a regular file");
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read cut short by a signal is retried instead of reported.
      if (errno == EINTR) continue;
      auto failure = errno_failure(path);
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so memory holds at most max_bytes plus one chunk
    // before the read fails.
    if (max_bytes && text.size() > *max_bytes) {
      ::close(fd);
      return fail(path.string() + ": larger than " + std::to_string(*max_bytes) + " bytes");
    }
  }
  ::close(fd);
  // UTF-8 is checked on the whole text, so a sequence split across two chunks still passes.
  if (!url::is_valid_utf8(text)) return fail(path.string() + ": not valid UTF-8");
  return text;
}

Result<> write_file(const std::filesystem::path& path, std::span<const char> bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // For /a/b.txt the template is /a/.b.txt.XXXXXX. Staying in the same folder keeps the later
  // rename on one filesystem.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file exclusively (O_EXCL), mode 0600.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_failure(path);
  // Builds the failure from errno first, then closes and removes the temporary file so no partial
  // file is left behind.
  auto give_up = [&] {
    auto failure = errno_failure(path);
    ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop resumes at done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up();
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close is reported too, and the temporary file is removed instead of being renamed
  // into place.
  if (::close(fd) != 0) {
    auto failure = errno_failure(path);
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto failure = errno_failure(path);
    ::unlink(temp.c_str());
    return failure;
  }
  return {};
}

Result<> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  return {};
}

Result<> create_private_dir(const std::filesystem::path& path) {
  // The second test skips a root such as "/", whose parent is itself; a bare name has no parent to
  // create.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parents = create_dir_all(path.parent_path()); !parents) return parents;
  }
  // EEXIST is accepted so that an existing entry is checked below; if it is not a folder, the
  // O_DIRECTORY open fails.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno_failure(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_failure(path);
  struct stat st;
  Result<> outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = errno_failure(path);
  } else if (st.st_uid != ::geteuid()) {
    outcome = fail(path.string() + ": the folder belongs to another user");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    outcome = errno_failure(path);
  }
  ::close(fd);
  return outcome;
}

Result<> make_private_file(const std::filesystem::path& path) {
  // A new file gets 0600 under the umask; the fchmod below also narrows an existing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errno_failure(path);
  struct stat st;
  Result<> outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = errno_failure(path);
  } else if (!S_ISREG(st.st_mode)) {
    outcome = fail(path.string() + ": not a regular file");
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    outcome = errno_failure(path);
  }
  ::close(fd);
  return outcome;
}

Result<bool> create_exclusive(const std::filesystem::path& path) {
  // With O_EXCL and O_NOFOLLOW, any entry at the path, a dangling link included, gives EEXIST.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return errno_failure(path);
  }
  ::close(fd);
  return true;
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool entry_present(const std::filesystem::path& path) {
  struct stat st;
  // lstat failing with anything but ENOENT, such as EACCES, still reports an entry.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace platform
