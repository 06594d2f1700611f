/*
 * Resolves per-user folders from environment variables read through the injected env_ lookup, so
 * callers can supply any environment. home() is the shared fallback for app_data_dir and
 * download_dir, which use it only when their own XDG variable is unset, empty or relative. They
 * pass its error through. download_dir also tries the XDG_DOWNLOAD_DIR line of user-dirs.dirs,
 * parsed by read_user_dirs, before falling back to ~/Downloads. preferred_languages stands apart
 * from the class and takes the lookup directly.
 */
#include "platform/core/paths.hpp"

#include <fstream>

namespace platform {

namespace fs = std::filesystem;

Result<fs::path> PathResolver::home() const {
  auto home = env_("HOME");
  // Only an absolute value is accepted, so every path built from home() is absolute.
  if (!home || home->empty() || (*home)[0] != '/') return fail("the home folder is not known");
  return fs::path(*home);
}

Result<fs::path> PathResolver::app_data_dir() const {
  auto data_home = env_("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored as if unset, and the home fallback decides.
  if (data_home && !data_home->empty() && (*data_home)[0] == '/')
    return fs::path(*data_home) / identifier_;
  auto h = home();
  if (!h) return std::unexpected(h.error());
  return *h / ".local" / "share" / identifier_;
}

namespace {

// Reads XDG_DOWNLOAD_DIR="..." from a user-dirs.dirs file, expanding a
// leading $HOME.
std::optional<fs::path> read_user_dirs(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The first XDG_DOWNLOAD_DIR line decides: a value without surrounding double quotes ends the
    // search with no result, and later lines are not tried.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      // Five is the length of "$HOME"; for "$HOME/Dl" the rest is "/Dl", and "$HOMEX" is refused
      // below.
      std::string rest = value.substr(5);
      if (!rest.empty() && rest[0] != '/') return std::nullopt;
      // "$HOME/" alone means the home folder itself, which the desktop
      // treats as "no Downloads folder".
      if (rest.empty() || rest == "/") return std::nullopt;
      // The leading slash is dropped so the operator appends to home instead of replacing it with
      // an absolute path: "/Dl" gives home/Dl.
      return home / rest.substr(1);
    }
    if (!value.empty() && value[0] == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> PathResolver::download_dir() const {
  auto h = home();
  if (auto dir = env_("XDG_DOWNLOAD_DIR"); dir && !dir->empty() && (*dir)[0] == '/')
    return fs::path(*dir);
  // home() was called above, but its failure only matters once XDG_DOWNLOAD_DIR gave no absolute
  // path.
  if (!h) return std::unexpected(h.error());
  fs::path config = *h / ".config";
  if (auto c = env_("XDG_CONFIG_HOME"); c && !c->empty() && (*c)[0] == '/') config = *c;
  if (auto dir = read_user_dirs(config / "user-dirs.dirs", *h)) return *dir;
  // The XDG default, whether or not it exists yet.
  return *h / "Downloads";
}

std::vector<std::string> preferred_languages(const EnvLookup& env) {
  auto is_c_locale = [](std::string_view v) {
    // The prefix test also covers names such as "C.UTF-8".
    return v == "C" || v == "POSIX" || v.rfind("C.", 0) == 0;
  };
  std::vector<std::string> out;
  if (auto language = env("LANGUAGE"); language && !language->empty()) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      auto item = rest.substr(0, colon);
      if (!item.empty() && !is_c_locale(item)) out.emplace_back(item);
      // For LANGUAGE="fr::C:de" the items are "fr", "", "C" and "de", giving ["fr", "de"].
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    // When LANGUAGE holds only C locales or empty items, the single-variable lookup below decides
    // instead.
    if (!out.empty()) return out;
  }
  // The first of these that is set decides, as for message catalogues.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    if (!is_c_locale(*value)) out.push_back(*value);
    // The first set variable ends the search even when it is a C locale, which leaves the list
    // empty.
    break;
  }
  return out;
}

}  // namespace platform
