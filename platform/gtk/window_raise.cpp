// Raising a window when a later launch asks for it. Desktops with
// focus-stealing prevention keep a window behind unless the request carries
// proof of the user's action: the launch's activation token (an
// xdg-activation token on Wayland, a startup-notification id on X11) or a
// recent user timestamp.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/gtk/gtk_internal.hpp"
#include "platform/plugins/instance/instance_message.hpp"

namespace platform::gtk {

void GtkBackend::set_activation_token(std::string token) {
  std::lock_guard lock(activation_mutex_);
  activation_token_ = std::move(token);
}

std::optional<std::string> GtkBackend::take_activation_token() {
  std::lock_guard lock(activation_mutex_);
  return std::exchange(activation_token_, std::nullopt);
}

void raise_window(WindowState& s) {
  GtkWindow* window = GTK_WINDOW(s.window);
  guint32 time = GDK_CURRENT_TIME;
  if (auto token = s.backend->take_activation_token()) {
    // On Wayland this activates the surface with the token; on X11 it sets
    // _NET_STARTUP_ID and the user time, and completes the launch's startup
    // notification once the window is mapped.
    gtk_window_set_startup_id(window, token->c_str());
    if (auto t = instance::startup_id_time(*token)) time = *t;
  }
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(s.window);
  if (time == GDK_CURRENT_TIME && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
    time = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(window, time);
}

}  // namespace platform::gtk
