/*
 * Looks up window "main" afresh on each call; when none exists, nothing happens.
 */
#include "src/lib/main_window.hpp"

namespace quillmere {

void focus_main_window(const platform::App& app) {
  auto main = app.get_window(kMainWindow);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace quillmere
