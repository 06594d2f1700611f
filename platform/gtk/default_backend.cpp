// On Linux the program's backend is the GTK one.
#include "platform/gtk/gtk_backend.hpp"

namespace platform {

std::unique_ptr<Backend> make_default_backend() {
  return gtk::make_gtk_backend();
}

}  // namespace platform
