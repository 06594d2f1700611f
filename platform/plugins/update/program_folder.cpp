/*
 * Recognises and records the program's installed folder through a marker file that lists every
 * entry the folder may hold. check_installed_folder reads the marker and the folder's entries from
 * one directory descriptor, then requires the program to be named and no unlisted entry to be
 * present. check_runnable and check_executable look at an unpacked update with lstat, so a link
 * never passes as a file. write_marker replaces the marker with a sorted list of the folder's
 * current entries, so it needs to run after the folder holds its final contents.
 */
#include "platform/plugins/update/program_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace platform::plugins::update {
namespace fs = std::filesystem;
namespace {

// Starts with "#", so read_marker skips it as a comment.
constexpr std::string_view kMarkerHead =
    "# The program's installed folder: it holds these entries and no other.\n";
// A marker is a short list of names; anything larger is not one.
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// The names of the entries of an open folder, "." and ".." left out.
Result<std::vector<std::string>> entries_of(int dir_fd) {
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a fresh
  // descriptor is opened and the caller's dir_fd stays open.
  int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail("cannot read the folder: " + errno_text(errno));
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return fail("cannot read the folder: " + errno_text(errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; errno, cleared here, tells them apart.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail("cannot read the folder: " + errno_text(err));
  return names;
}

Result<std::set<std::string>> read_marker(int dir_fd) {
  // O_NOFOLLOW rejects a link as the marker; O_NONBLOCK keeps the open from waiting on a FIFO
  // before fstat shows it is not a regular file.
  int fd = ::openat(dir_fd, std::string(kInstalledMarker).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("it has no install marker");
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= kMaxMarkerBytes;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // Reads until the size fstat gave; a retry follows EINTR, and a short read leaves `done` below
    // the size, so a file that shrank fails below.
    while (done < text.size()) {
      ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ok = done == text.size();
  }
  ::close(fd);
  if (!ok) return fail("its install marker is not a readable file");
  std::set<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Blank lines and "#" lines are not names; other lines count exactly as written.
    if (!line.empty() && line.front() != '#') names.emplace(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

}  // namespace

fs::path installed_folder(const fs::path& executable) {
  return executable.parent_path();
}

std::string marker_text(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out(kMarkerHead);
  for (const auto& name : names)
    if (name != kInstalledMarker) out += name + "\n";
  return out;
}

Result<> check_installed_folder(const fs::path& folder, std::string_view program) {
  const std::string shown = folder.string();
  // O_NOFOLLOW refuses a folder path whose last component is a link.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(shown + " is not the program's installed folder: it is not a folder");
  // Both are read from the same descriptor, so they describe the same folder even if the path is
  // replaced meanwhile.
  auto named = read_marker(fd);
  auto present = entries_of(fd);
  ::close(fd);
  if (!named)
    return fail(shown + " is not the program's installed folder: " + named.error().message);
  if (!present) return fail(shown + ": " + present.error().message);
  if (!named->contains(std::string(program)))
    return fail(shown + " is not the program's installed folder: its marker does not name " +
                std::string(program));
  // Every present entry must be listed; listed names that are absent are not an error.
  for (const auto& name : *present) {
    if (name != kInstalledMarker && !named->contains(name))
      return fail(shown + " is not the program's installed folder: it also holds " + name);
  }
  return {};
}

Result<> check_runnable(const fs::path& folder, std::string_view program) {
  struct stat st {};
  fs::path exe = folder / program;
  // lstat describes a link itself, so a link fails S_ISREG; the check needs only the owner execute
  // bit.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("the update holds no program: " + std::string(program) +
                " is missing or not executable");
  fs::path module = folder / kBackendModule;
  if (::lstat(module.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the update holds no program: the module " + std::string(kBackendModule) +
                " is missing");
  const std::string extension =
      std::string(kPageExtensionFolder) + "/" + std::string(kPageExtension);
  fs::path extension_folder = folder / kPageExtensionFolder;
  fs::path extension_file = extension_folder / kPageExtension;
  // Neither step may be a link: the extension must be the file the update
  // itself brings, where the engine will look for it.
  if (::lstat(extension_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::lstat(extension_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the update holds no program: the page extension " + extension + " is missing");
  return {};
}

Result<> check_executable(const fs::path& folder, std::string_view name) {
  struct stat st {};
  fs::path file = folder / name;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("the update holds no " + std::string(name) + ": it is missing or not executable");
  return {};
}

Result<> write_marker(int dir_fd) {
  auto names = entries_of(dir_fd);
  if (!names) return std::unexpected(names.error());
  const std::string marker(kInstalledMarker);
  // Removing first and creating with O_EXCL makes a new file rather than writing through a link or
  // into an old file left in place.
  if (::unlinkat(dir_fd, marker.c_str(), 0) != 0 && errno != ENOENT)
    return fail("cannot replace the install marker: " + errno_text(errno));
  int fd =
      ::openat(dir_fd, marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write the install marker: " + errno_text(errno));
  std::string text = marker_text(std::move(*names));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // fchmod sets 0644 whatever the umask took from the create mode; fsync makes the marker durable
  // before success is reported.
  bool ok = done == text.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("cannot write the install marker");
  return {};
}

}  // namespace platform::plugins::update
