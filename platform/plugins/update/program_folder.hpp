// The program's installed folder: the one folder an update may replace. The
// install writes a marker file into it that names every entry of the folder;
// a folder is the program's own only when that marker is there and the
// folder holds nothing it does not name. A build tree or a shared folder has
// no marker, so an update never replaces it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

// The marker, written by the install (and by every update it installs).
inline constexpr std::string_view kInstalledMarker = ".quillmere-installed-files";
// The backend module the program loads at start; without it, it cannot run.
inline constexpr std::string_view kBackendModule = "platform-gtk.so";
// The folder beside the backend the engine loads its web process module from,
// and that module: without it, page commands are never answered.
inline constexpr std::string_view kPageExtensionFolder = "web-extension";
inline constexpr std::string_view kPageExtension = "platform-gtk-page.so";
// The privileged install helper shipped beside the program.
inline constexpr std::string_view kInstallHelper = "quillmere-install-helper";

// The installed folder of `executable`: its own folder.
std::filesystem::path installed_folder(const std::filesystem::path& executable);

// The marker's text for a folder holding `names` (top-level entry names).
std::string marker_text(std::vector<std::string> names);

// `folder` is a real folder (not a link) holding the marker (a regular
// file), every entry of the folder is named by it, and `program` (the
// executable's file name) is among them.
Result<> check_installed_folder(const std::filesystem::path& folder, std::string_view program);

// `folder` holds a runnable program: `program` an executable regular file,
// the backend module a regular file and the page extension folder a real
// folder (not a link) holding the page extension as a regular file.
Result<> check_runnable(const std::filesystem::path& folder, std::string_view program);

// `folder` holds `name` as an executable regular file.
Result<> check_executable(const std::filesystem::path& folder, std::string_view name);

// Writes the marker into `folder` (opened as `dir_fd`), naming every other
// entry the folder holds now; a marker the package brought is replaced.
Result<> write_marker(int dir_fd);

}  // namespace platform::plugins::update
