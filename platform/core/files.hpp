// Whole-file reads and writes and folder creation, as values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/core/error.hpp"

namespace platform {

// The whole content of a stored file as UTF-8 text. Only a regular file is
// read: a symbolic link at the path is not followed and nothing there can
// block the read (a FIFO, a device). Fails when the file is missing, not a
// regular file, unreadable, larger than `max_bytes` (when given) or not
// valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::optional<std::size_t> max_bytes = std::nullopt);

// Replaces the file at the path with one holding exactly `bytes`, readable
// by the user alone: written to a temporary file created exclusively in
// the same folder, then renamed over the path. A reader sees the old or the
// new whole file, and whatever was at the path (a link, a FIFO) is
// replaced, never written through.
Result<> write_file(const std::filesystem::path& path, std::span<const char> bytes);

// Creates the folder with all its missing parents (mode 0777 before the
// umask); succeeds when it exists already.
Result<> create_dir_all(const std::filesystem::path& path);

// Creates the folder (its missing parents as create_dir_all) for the user
// alone: mode 0700, also set on a folder of the user's that exists with
// another mode. Fails when the folder is not a folder or not the user's.
Result<> create_private_dir(const std::filesystem::path& path);

// Makes the regular file at the path readable by the user alone (0600),
// creating it empty when missing; a link at the path is not followed.
Result<> make_private_file(const std::filesystem::path& path);

// Creates an empty regular file at the path only when no entry exists there
// (a symbolic link, even a dangling one, counts as an entry): true when it
// was created, false when the name is taken, a failure for any other reason
// (no such folder, no permission, a name too long).
Result<bool> create_exclusive(const std::filesystem::path& path);

// Whether an entry exists at the path, following symbolic links (a link to
// nothing counts as no entry).
bool entry_exists(const std::filesystem::path& path);

// Whether anything is at the path itself, a link not followed (a dangling
// link, a FIFO and a folder are entries too). A query that fails for any
// reason but a missing entry counts as an entry: nothing is known free.
bool entry_present(const std::filesystem::path& path);

}  // namespace platform
