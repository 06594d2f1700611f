#include "platform/plugins/instance/instance_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace platform::instance {

namespace fs = std::filesystem;

namespace {

// Why `dir` is not a private folder of this user, or nothing when it is.
// `follow`: a link to such a folder counts as one (the runtime folder the
// session names); the program's own folder must be no link.
std::optional<std::string> not_private(const fs::path& dir, bool follow = false) {
  struct stat st {};
  if ((follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st)) != 0)
    return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != ::getuid()) return std::string("owned by another user");
  if ((st.st_mode & 077) != 0) return std::string("open to other users");
  return std::nullopt;
}

// Creates `dir` (0700, its parent must exist) and checks it.
std::optional<std::string> make_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  return not_private(dir);
}

std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

Result<fs::path> instance_dir(const EnvLookup& env, const std::string& identifier) {
  std::string reasons;
  auto note = [&](const fs::path& where, const std::string& why) {
    reasons += (reasons.empty() ? "" : "; ") + where.string() + ": " + why;
  };
  // A folder the socket can live in (of any path length: the socket is
  // reached through the folder's descriptor): made private.
  auto usable = [&](const fs::path& dir) {
    if (auto why = make_private(dir)) {
      note(dir, *why);
      return false;
    }
    return true;
  };

  if (auto runtime = absolute_env(env, "XDG_RUNTIME_DIR")) {
    fs::path dir = *runtime / identifier;
    if (auto shared = not_private(*runtime, /*follow=*/true)) {
      note(*runtime, *shared);
    } else if (usable(dir)) {
      return dir;
    }
  }

  std::optional<fs::path> cache = absolute_env(env, "XDG_CACHE_HOME");
  if (!cache) {
    if (auto home = absolute_env(env, "HOME")) cache = *home / ".cache";
  }
  if (cache) {
    fs::path app = *cache / identifier;
    fs::path dir = app / "run";
    std::error_code ec;
    fs::create_directories(*cache, ec);
    if (::mkdir(app.c_str(), 0700) != 0 && errno != EEXIST) {
      note(app, std::strerror(errno));
    } else if (usable(dir)) {
      return dir;
    }
  }
  if (reasons.empty()) reasons = "neither XDG_RUNTIME_DIR nor HOME is set";
  return fail("no private folder for the single-instance socket (" + reasons + ")");
}

}  // namespace platform::instance
