// The file name a download is saved under: taken from the web engine's
// proposal or the address (both outside input), and the numbered names
// tried when it is taken, each made to fit the file system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace quillmere {

// The name of the proposed destination (invalid UTF-8 repaired), else the
// last segment of the address's path as written, else "download".
std::string download_name(const std::filesystem::path& proposed, const platform::url::Url& url);

// A name split at its last dot (not a leading one): "report.pdf" is
// "report" and ".pdf", whatever the extension's length.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts split_name(std::string_view name);

// Candidate `n` (1 is the name itself, then "stem (n).ext") of at most
// `limit` bytes (at least 48): a longer one keeps its number and its
// extension (unless that is longer than 32 bytes after its dot, when it
// counts as part of the stem) and loses the end of its stem, at a
// character boundary. `name` is valid UTF-8.
std::string candidate_name(std::string_view name, int n, std::size_t limit);

}  // namespace quillmere
