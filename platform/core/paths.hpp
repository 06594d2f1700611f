// Where the program keeps its data and where downloads go, following the
// XDG base-directory and user-directory conventions, and the user's
// preferred languages from the locale variables.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

class PathResolver {
 public:
  PathResolver(EnvLookup env, std::string identifier)
      : env_(std::move(env)), identifier_(std::move(identifier)) {}
  // $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>; the folder
  // need not exist.
  Result<std::filesystem::path> app_data_dir() const;
  // The XDG Downloads folder: $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR
  // line of user-dirs.dirs, else the default ~/Downloads (it need not exist
  // yet); a failure only when the home folder is not known.
  Result<std::filesystem::path> download_dir() const;

 private:
  Result<std::filesystem::path> home() const;
  EnvLookup env_;
  std::string identifier_;
};

// The user's languages, most preferred first: LANGUAGE (a colon-separated
// list), else the first of LC_ALL, LC_MESSAGES and LANG that is set; the
// locale names "C" and "POSIX" give no language.
std::vector<std::string> preferred_languages(const EnvLookup& env);

}  // namespace platform
