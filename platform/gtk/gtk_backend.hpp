// The real backend: GTK 3 windows with a WebKitGTK 4.1 web view each, the
// GLib main loop, and the desktop services over the D-Bus session bus and
// GIO. Needs a display; never linked into tests that run without one.
#pragma once

#include <memory>

#include "platform/core/backend.hpp"

namespace platform::gtk {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace platform::gtk
