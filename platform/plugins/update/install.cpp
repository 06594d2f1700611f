/*
 * Installs a package by unpacking a gzip-compressed tar archive from memory into a private staging
 * folder beside the installed one, checking the result, and exchanging the two folders. Unpacker
 * writes every entry relative to an open folder descriptor, opening each folder on the way with
 * O_NOFOLLOW so that no link is followed, counts file bytes against one bound, and applies folder
 * modes only after all entries are written. install_package runs the program and executable checks
 * and writes the marker before the exchange; it uses renameat2 with RENAME_EXCHANGE and falls back
 * to two renames where the exchange is unsupported. Any leftover tree is removed by remove_tree,
 * and remove_stale_staging clears folders that match the staging names.
 */
#include "platform/plugins/update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/plugins/update/libraries.hpp"
#include "platform/plugins/update/program_folder.hpp"

namespace platform::plugins::update {
namespace fs = std::filesystem;
namespace {

using Parts = std::vector<std::string>;

// Owns one file descriptor and closes it on reset or destruction; -1 means none. Declaring the
// move members leaves it move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the descriptor already held before taking the other one; the self-check keeps a
  // self-move from closing its own descriptor.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string system_error_text(int err) {
  return std::generic_category().message(err);
}

// Joins with "/" and no leading slash: {"bin","tool"} gives "bin/tool", and an empty list gives
// "".
std::string joined(const Parts& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Splits an archive path into its top folder and the parts below it. Fails
// on absolute paths and ".." anywhere; empty and "." parts below the top are
// dropped.
Result<std::pair<std::string, Parts>> split_entry_path(std::string_view path) {
  // Example: "pkg/./bin//tool" gives top "pkg" and parts {"bin","tool"}; "pkg/" and "pkg" both
  // give top "pkg" with no parts.
  if (path.empty()) return fail("the package has an entry without a name");
  if (path.front() == '/') return fail("the package has an absolute path: " + std::string(path));
  const std::string whole(path);
  Parts parts;
  std::string top;
  bool first = true;
  while (true) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") return fail("the package has a path with \"..\": " + whole);
    if (first) {
      top = std::string(part);
      first = false;
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return std::pair{std::move(top), std::move(parts)};
}

// A link target stays inside the new folder when it is relative, climbs with
// leading ".." no higher than the link's own depth, and has no ".." after a
// name (a name may be another link, and ".." after it could leave the folder).
bool link_stays_inside(std::string_view target, std::size_t depth) {
  // depth is the number of folders above the link inside the new folder. For a link at bin/tool
  // (depth 1), "../lib/x" passes, "../../x" fails on the second "..", and "lib/../x" fails because
  // ".." follows a name.
  if (target.empty() || target.front() == '/') return false;
  bool named = false;
  std::size_t ups = 0;
  while (true) {
    auto slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (named || ++ups > depth) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (slash == std::string_view::npos) return true;
    target.remove_prefix(slash + 1);
  }
}

// Frees the archive through the same library table that created it.
struct ArchiveDeleter {
  const ArchiveLibrary* api;
  void operator()(archive* a) const { api->read_free(a); }
};

// Writes entries below one open folder, never following a link on the way.
class Unpacker {
 public:
  // root is borrowed and never closed here; max_bytes bounds the file data of all entries
  // together, kept in written_.
  Unpacker(const ArchiveLibrary& api, int root, std::size_t max_bytes)
      : api_(api), root_(root), max_bytes_(max_bytes) {}

  Result<> run(std::span<const unsigned char> package) {
    std::unique_ptr<archive, ArchiveDeleter> a(api_.read_new(), ArchiveDeleter{&api_});
    if (!a) return fail("cannot start unpacking the package");
    api_.read_support_filter_gzip(a.get());
    api_.read_support_format_tar(a.get());
    if (api_.read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
      return fail(archive_text(a.get(), "the package is not a gzip-compressed tar archive"));
    std::optional<std::string> top;
    bool any = false;
    while (true) {
      archive_entry* entry = nullptr;
      int r = api_.read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // Warnings are accepted; only results below ARCHIVE_WARN fail.
      if (r < ARCHIVE_WARN) return fail(archive_text(a.get(), "the package is damaged"));
      // Gzip support only adds a filter, so an uncompressed tar would still be read; checking the
      // outermost filter after each header refuses it.
      if (api_.filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail("the package is not gzip-compressed");
      const char* name = api_.entry_pathname(entry);
      if (!name) name = api_.entry_pathname_utf8(entry);
      if (!name) return fail("the package has an entry without a readable name");
      auto split = split_entry_path(name);
      if (!split) return std::unexpected(split.error());
      // The first entry fixes the top folder, and every later entry must share it.
      if (!top) top = split->first;
      if (split->first != *top)
        return fail("the package has entries under more than one top folder: " + *top + ", " +
                    split->first);
      if (auto ok = write_entry(a.get(), entry, *top, split->second); !ok) return ok;
      // Only entries below the top count, so an archive holding just the top folder is refused as
      // empty.
      any = any || !split->second.empty();
    }
    if (!any) return fail("the package is empty");
    return finish();
  }

 private:
  std::string archive_text(archive* a, std::string what) const {
    const char* detail = api_.error_string(a);
    return detail ? what + ": " + detail : what;
  }

  // Opens the folder that holds parts[0..n-1) (creating missing folders when
  // asked), refusing to pass through anything that is not a real folder.
  Result<Fd> open_parent(const Parts& parts, bool create) {
    // Each call opens its own descriptor of the root through ".", so root_ stays open. Every part
    // except the last is opened with O_DIRECTORY and O_NOFOLLOW, so a link or file on the way
    // fails the entry.
    Fd dir(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail("cannot open the staging folder: " + system_error_text(errno));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const char* part = parts[i].c_str();
      int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int next = ::openat(dir.get(), part, flags);
      if (next < 0 && errno == ENOENT && create) {
        // EEXIST is tolerated and the folder is opened again. Created folders are recorded so that
        // finish gives them a mode.
        if (::mkdirat(dir.get(), part, 0700) != 0 && errno != EEXIST)
          return fail("cannot create a folder of the package: " + system_error_text(errno));
        created_dirs_.push_back(Parts(parts.begin(), parts.begin() + i + 1));
        next = ::openat(dir.get(), part, flags);
      }
      if (next < 0)
        return fail("the package entry " + joined(parts) +
                    " does not lie in a folder: " + system_error_text(errno));
      dir = Fd(next);
    }
    return dir;
  }

  Result<> write_entry(archive* a, archive_entry* entry, const std::string& top,
                       const Parts& parts) {
    std::string shown = top + "/" + joined(parts);
    mode_t type = api_.entry_filetype(entry);
    // A hard link entry is handled before its file type is looked at.
    if (const char* target = api_.entry_hardlink(entry)) return hard_link(target, top, parts);
    if (parts.empty()) {
      // The top entry stands for the staging folder, which already exists.
      if (type == AE_IFDIR) return {};  // the top folder itself: the staging folder
      return fail("the package's top entry is not a folder");
    }
    auto parent = open_parent(parts, true);
    if (!parent) return std::unexpected(parent.error());
    const char* name = parts.back().c_str();
    mode_t mode = api_.entry_perm(entry);
    switch (type) {
      case AE_IFDIR: {
        // Created 0700 so the owner can fill it; the entry's mode is applied in finish. An
        // existing real folder is accepted, but fstatat does not follow a link, so a link of that
        // name fails.
        if (::mkdirat(parent->get(), name, 0700) != 0) {
          struct stat st {};
          if (errno != EEXIST || ::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISDIR(st.st_mode))
            return fail("cannot create the folder " + shown);
        }
        dir_modes_.emplace_back(parts, mode);
        return {};
      }
      case AE_IFREG:
        return write_file(a, parent->get(), name, mode, shown);
      case AE_IFLNK: {
        const char* target = api_.entry_symlink(entry);
        if (!target || !link_stays_inside(target, parts.size() - 1))
          return fail("the package's link " + shown + " points outside its folder");
        // symlinkat does not replace an existing name, so a duplicate entry fails here.
        if (::symlinkat(target, parent->get(), name) != 0)
          return fail("cannot create the link " + shown + ": " + system_error_text(errno));
        return {};
      }
      default:
        return fail("the package entry " + shown + " is not a file, folder or link");
    }
  }

  Result<> write_file(archive* a, int parent, const char* name, mode_t mode,
                      const std::string& shown) {
    // O_EXCL with O_NOFOLLOW makes an existing name, including a link written earlier, fail rather
    // than be written through; the file stays 0600 until its mode is set.
    Fd file(::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
      return fail("cannot create the file " + shown + ": " + system_error_text(errno));
    std::vector<char> buffer(64 * 1024);
    while (true) {
      la_ssize_t n = api_.read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return fail(archive_text(a, "the package is damaged"));
      // written_ never exceeds max_bytes_, so the subtraction cannot wrap. With a bound of 100 and
      // 90 written, a 20-byte read fails because 20 > 10.
      if (static_cast<std::size_t>(n) > max_bytes_ - written_)
        return fail("the package unpacks to more than " + std::to_string(max_bytes_) + " bytes");
      written_ += static_cast<std::size_t>(n);
      // Repeats until the whole read is written, retrying after EINTR and continuing after short
      // writes.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail("cannot write " + shown + ": " + system_error_text(errno));
        done += w;
      }
    }
    // No set-id or sticky bits and no writing by others; the owner can read.
    if (::fchmod(file.get(), (mode & 0755) | 0400) != 0 || ::fsync(file.get()) != 0)
      return fail("cannot finish " + shown + ": " + system_error_text(errno));
    return {};
  }

  // The target must lie below the same top folder and name something beneath it; its folders are
  // opened without creating any. linkat with flags 0 links a symbolic link itself rather than what
  // it points to.
  Result<> hard_link(const char* target, const std::string& top, const Parts& parts) {
    auto split = split_entry_path(target);
    if (!split) return std::unexpected(split.error());
    if (split->first != top || split->second.empty() || parts.empty())
      return fail("the package's hard link " + top + "/" + joined(parts) +
                  " points outside its folder");
    auto from = open_parent(split->second, false);
    if (!from) return std::unexpected(from.error());
    auto to = open_parent(parts, true);
    if (!to) return std::unexpected(to.error());
    if (::linkat(from->get(), split->second.back().c_str(), to->get(), parts.back().c_str(), 0) !=
        0)
      return fail("cannot create the hard link " + top + "/" + joined(parts) + ": " +
                  system_error_text(errno));
    return {};
  }

  // Folder modes are set last, so that a read-only folder could still be
  // filled; the owner always keeps full rights on them.
  Result<> finish() {
    // Created folders are appended after the explicit entries, and the loop runs backwards, so a
    // folder that also has its own entry ends with that entry's mode.
    for (const auto& parts : created_dirs_) dir_modes_.emplace_back(parts, 0755);
    for (auto it = dir_modes_.rbegin(); it != dir_modes_.rend(); ++it) {
      Parts with_leaf = it->first;
      // open_parent opens all parts except the last, so the added "." makes it open the folder
      // itself: {"bin"} becomes {"bin","."} and opens bin.
      with_leaf.emplace_back(".");
      auto dir = open_parent(with_leaf, false);
      // Archive mode 0555 becomes 0755 and 0777 becomes 0755: the owner keeps rwx, and no one else
      // gains write.
      if (!dir || ::fchmod(dir->get(), (it->second & 0755) | 0700) != 0)
        return fail("cannot set the mode of " + joined(it->first));
    }
    // mkdtemp left the root at 0700; it now becomes 0755.
    if (::fchmod(root_, 0755) != 0 || ::fsync(root_) != 0)
      return fail("cannot set the mode of the new folder: " + system_error_text(errno));
    return {};
  }

  const ArchiveLibrary& api_;
  int root_;
  std::size_t max_bytes_;
  std::size_t written_ = 0;
  // Folder entries in archive order with their archive modes.
  std::vector<std::pair<Parts, mode_t>> dir_modes_;
  std::vector<Parts> created_dirs_;
};

// Removes a tree; folders the owner cannot enter or change are opened up
// first.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  // remove_all returns -1 on error; the fast path ends here when it removed everything.
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  ::chmod(path.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // chmod follows links, so links to folders are skipped. Errors are ignored, and whatever still
    // cannot be removed stays.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
}

// Makes the renames in the folder durable; failures are ignored.
void sync_folder(const fs::path& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// Shared by make_sibling and remove_stale_staging, so stale folders are found by the exact names
// installs create.
constexpr std::string_view kStagingKinds[] = {"update", "old"};
constexpr std::size_t kStagingSuffix = 6;  // mkdtemp's "XXXXXX"

// For installed "/opt/app" and kind "update" this gives ".app.update-", to which mkdtemp adds six
// characters.
std::string staging_name(const fs::path& installed, std::string_view kind) {
  return "." + installed.filename().string() + "." + std::string(kind) + "-";
}

InstallResult refused(std::string message, bool lacks_rights = false) {
  return std::unexpected(InstallError{std::move(message), lacks_rights});
}

InstallResult refused(const Result<>& failed) {
  return refused(failed.error().message);
}

// Makes a fresh private (0700) folder beside `installed`.
std::expected<fs::path, InstallError> make_sibling(const fs::path& installed,
                                                   std::string_view kind) {
  // mkdtemp creates the folder with mode 0700 and rewrites the X's in pattern in place.
  std::string pattern =
      (installed.parent_path() / (staging_name(installed, kind) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    int err = errno;
    if (err == EACCES || err == EPERM)
      return std::unexpected(InstallError{"installing the update needs the right to write to " +
                                              installed.parent_path().string() +
                                              ", which this user does not have",
                                          true});
    return std::unexpected(InstallError{"cannot create a folder beside " + installed.string() +
                                        ": " + system_error_text(err)});
  }
  return fs::path(pattern);
}

// Exchanges with two renames, for file systems without an atomic exchange.
InstallResult exchange_by_renames(const fs::path& staged, const fs::path& installed) {
  // Not atomic: between the two renames nothing is at installed. The fresh empty "old" folder can
  // be replaced by renaming a folder onto it.
  auto old = make_sibling(installed, "old");
  if (!old) return std::unexpected(old.error());
  if (::rename(installed.c_str(), old->c_str()) != 0) {
    int err = errno;
    ::rmdir(old->c_str());
    return refused("cannot move " + installed.string() + " aside: " + system_error_text(err),
                   err == EACCES || err == EPERM);
  }
  // If this fails, installed is moved back, and the result of that move back is not checked.
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    int err = errno;
    ::rename(old->c_str(), installed.c_str());
    return refused("cannot move the update into place: " + system_error_text(err));
  }
  remove_tree(*old);
  return {};
}

}  // namespace

InstallResult install_package(std::span<const unsigned char> package, const fs::path& installed,
                              std::size_t max_unpacked_bytes, std::string_view program,
                              std::span<const std::string_view> also_required) {
  // lstat refuses a link at installed; a root or a path without a parent is refused because the
  // staging folder must sit beside it.
  struct stat st {};
  if (installed.empty() || !installed.has_parent_path() || installed == installed.root_path() ||
      ::lstat(installed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refused("the installed folder " + installed.string() + " is not a folder");

  auto library = archive_library();
  if (!library) return refused(library.error().message);
  auto staging = make_sibling(installed, "update");
  if (!staging) return std::unexpected(staging.error());
  // The new folder must be complete and runnable before it is exchanged.
  auto unpacked = [&]() -> Result<> {
    Fd root(::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return fail("cannot open the staging folder: " + system_error_text(errno));
    // Order: unpack, which sets the root mode and syncs, then the program check, each
    // also_required executable, the marker, and a final sync.
    if (auto ok = Unpacker(**library, root.get(), max_unpacked_bytes).run(package); !ok) return ok;
    if (auto ok = check_runnable(*staging, program); !ok) return ok;
    for (std::string_view name : also_required)
      if (auto ok = check_executable(*staging, name); !ok) return ok;
    if (auto ok = write_marker(root.get()); !ok) return ok;
    if (::fsync(root.get()) != 0) return fail("cannot finish the new folder");
    return {};
  }();
  if (!unpacked) {
    remove_tree(*staging);
    return refused(unpacked);
  }

  // On success, staging and installed trade places, so the staging path now holds the old tree.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    InstallResult outcome;
    if (err == EACCES || err == EPERM)
      outcome = refused("replacing " + installed.string() +
                            " needs rights this user does not have; install the update as the "
                            "owner of that folder",
                        true);
    else if (err == EINVAL || err == ENOSYS)
      outcome = exchange_by_renames(*staging, installed);
    else
      outcome = refused("cannot exchange " + installed.string() +
                        " with the update: " + system_error_text(err));
    // Neither failed rename moved the staging folder, so it is still there to remove.
    if (!outcome) {
      remove_tree(*staging);
      return outcome;
    }
    // After the fallback the staging name is gone and the old tree is already removed.
    sync_folder(installed.parent_path());
    return {};
  }
  sync_folder(installed.parent_path());
  remove_tree(*staging);  // now the old tree
  return {};
}

void remove_stale_staging(const fs::path& installed) {
  std::error_code ec;
  const fs::path parent = installed.parent_path();
  // A path without a parent or a file name has no siblings to clean.
  if (parent.empty() || installed.filename().empty()) return;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view kind : kStagingKinds) {
      const std::string prefix = staging_name(installed, kind);
      struct stat st {};
      // The name must be the prefix plus exactly six characters and must be a real folder, not a
      // link.
      if (name.size() == prefix.size() + kStagingSuffix && name.starts_with(prefix) &&
          ::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(entry.path());
    }
  }
}

}  // namespace platform::plugins::update
