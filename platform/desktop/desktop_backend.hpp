// The program's backend on the Linux desktop. Its single-instance service
// needs nothing of GTK, so a second launch hands itself to the running
// program and ends before the GTK backend (and the hundred-odd libraries of
// GTK and WebKitGTK behind it) is loaded; the rest of the backend is loaded
// as a module the first time it is needed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/core/backend.hpp"

namespace platform::desktop {

using BackendLoader = std::function<Result<std::unique_ptr<Backend>>()>;

// A backend whose single-instance service and environment are its own and
// whose other services come from the backend `load` makes, called once, the
// first time one of them is used.
std::unique_ptr<Backend> make_desktop_backend(BackendLoader load);

// Loads a backend module: a shared object whose "platform_backend_new"
// function makes the backend.
Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& module);

// The GTK backend module, which is installed beside the program.
std::filesystem::path gtk_module_path();

}  // namespace platform::desktop
