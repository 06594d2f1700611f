// Installing a package: the gzip-compressed tar archive is unpacked from
// memory into a private staging folder beside the installed folder, which
// then takes the installed folder's place in one atomic exchange.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

// Why an install failed; `lacks_rights` when this user may not create or
// exchange folders beside the installed one (an administrator could).
struct InstallError {
  std::string message;
  bool lacks_rights = false;
};
using InstallResult = std::expected<void, InstallError>;

// Unpacks `package` (gzip, then tar, all entries under one top folder whose
// name is dropped) into a fresh folder beside `installed`, checks that it
// holds a runnable program (`program` and the backend module) and every
// executable named in `also_required`, writes the
// install marker into it, gives it mode 0755 and exchanges it with
// `installed`, then removes the old tree. Entries that would land outside the
// new folder (absolute paths, "..", links pointing out), device and fifo
// entries, and more than `max_unpacked_bytes` of file data fail the install.
// Any failure removes the staging folder and leaves `installed` untouched.
InstallResult install_package(std::span<const unsigned char> package,
                              const std::filesystem::path& installed,
                              std::size_t max_unpacked_bytes, std::string_view program,
                              std::span<const std::string_view> also_required = {});

// Removes the staging folders an interrupted install left beside
// `installed` (".<name>.update-XXXXXX", ".<name>.old-XXXXXX"); what this
// user cannot remove stays for a later attempt.
void remove_stale_staging(const std::filesystem::path& installed);

}  // namespace platform::plugins::update
