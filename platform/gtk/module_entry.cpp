// The GTK backend as a loadable module: the one symbol it exports makes the
// backend.
#include "platform/gtk/gtk_backend.hpp"

extern "C" __attribute__((visibility("default"))) platform::Backend* platform_backend_new() {
  return platform::gtk::make_gtk_backend().release();
}
