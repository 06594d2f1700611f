// Whole-file reads and writes and folder creation, as values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/core/error.hpp"

namespace platform {

// The whole content as UTF-8 text; fails when the file is missing,
// unreadable, larger than `max_bytes` (when given) or not valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::optional<std::size_t> max_bytes = std::nullopt);

// Makes the file hold exactly `bytes` (created when missing, truncated when
// present).
Result<> write_file(const std::filesystem::path& path, std::span<const char> bytes);

// Creates the folder with all its missing parents (mode 0777 before the
// umask); succeeds when it exists already.
Result<> create_dir_all(const std::filesystem::path& path);

// Whether an entry exists at the path, following symbolic links (a link to
// nothing counts as no entry).
bool entry_exists(const std::filesystem::path& path);

}  // namespace platform
