// Installing a package: the gzip-compressed tar archive is unpacked from
// memory into a private staging folder beside the installed folder, which
// then takes the installed folder's place in one atomic exchange.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

// The installed folder of `executable`: its own folder, or the folder two
// levels above when that folder's path contains "Contents/MacOS".
std::filesystem::path installed_folder(const std::filesystem::path& executable);

// The running executable (/proc/self/exe resolved).
Result<std::filesystem::path> running_executable();

// Unpacks `package` (gzip, then tar, all entries under one top folder whose
// name is dropped) into a fresh folder beside `installed`, gives it mode 0755
// and exchanges it with `installed`, then removes the old tree. Entries that
// would land outside the new folder (absolute paths, "..", links pointing
// out), device and fifo entries, and more than `max_unpacked_bytes` of file
// data fail the install. Any failure before the exchange removes the staging
// folder and leaves `installed` untouched.
Result<> install_package(std::span<const unsigned char> package,
                         const std::filesystem::path& installed, std::size_t max_unpacked_bytes);

}  // namespace platform::plugins::update
