// The default application menu above every window's web view: File, Edit,
// View, Window and Help.
#include <algorithm>
#include <string>

#include "platform/gtk/gtk_internal.hpp"

namespace platform::gtk {

namespace {

// Creates a top-level entry with a mnemonic label, gives it an empty submenu and appends it to the
// bar; the submenu is returned so that items go under the entry and not onto the bar itself.
GtkWidget* add_menu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

using MenuAction = void (*)(WindowState&);

GtkWidget* add_item(GtkWidget* menu, const char* label, MenuAction action, WindowState* s) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  // The action is stored on the item itself, so a single captureless handler can serve every item
  // and read its own action back when activated.
  g_object_set_data(G_OBJECT(item), "platform-gtk-action", reinterpret_cast<gpointer>(action));
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                     auto state = hold(data);
                     auto act = reinterpret_cast<MenuAction>(
                         g_object_get_data(G_OBJECT(it), "platform-gtk-action"));
                     // Once the view is gone, activating an item does nothing.
                     if (state->view != nullptr) act(*state);
                   }),
                   s);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void editing(WindowState& s, const char* command) {
  webkit_web_view_execute_editing_command(s.view, command);
}

// A factor of 0 resets the zoom to 1.0; any other factor scales the current level, and the result
// is kept between 0.25 and 5.0 (4.9 × 1.1 = 5.39 is stored as 5.0).
void zoom(WindowState& s, double factor) {
  double level = factor == 0 ? 1.0 : webkit_web_view_get_zoom_level(s.view) * factor;
  webkit_web_view_set_zoom_level(s.view, std::clamp(level, 0.25, 5.0));
}

void show_about(WindowState& s) {
  GtkWidget* about = gtk_about_dialog_new();
  std::string name = s.backend->app_name();
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), name.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(s.window));
  // Any response, including closing the dialog, destroys it, so no dialog is left behind after it
  // is dismissed.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

}  // namespace

// Only Quit has a shortcut: shortcuts
// bound here would take editing keys (Ctrl+C, Ctrl+Z, ...) from the page.
GtkWidget* build_menu(WindowState* s, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = add_menu(bar, "_File");
  GtkWidget* quit = add_item(
      file, "_Quit", [](WindowState& w) { w.backend->quit(0); }, s);
  // Control+Q activates Quit, and the shortcut is shown next to the item.
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);

  GtkWidget* edit = add_menu(bar, "_Edit");
  add_item(
      edit, "_Undo", [](WindowState& w) { editing(w, WEBKIT_EDITING_COMMAND_UNDO); }, s);
  add_item(
      edit, "_Redo", [](WindowState& w) { editing(w, WEBKIT_EDITING_COMMAND_REDO); }, s);
  gtk_menu_shell_append(GTK_MENU_SHELL(edit), gtk_separator_menu_item_new());
  add_item(
      edit, "Cu_t", [](WindowState& w) { editing(w, WEBKIT_EDITING_COMMAND_CUT); }, s);
  add_item(
      edit, "_Copy", [](WindowState& w) { editing(w, WEBKIT_EDITING_COMMAND_COPY); }, s);
  add_item(
      edit, "_Paste", [](WindowState& w) { editing(w, WEBKIT_EDITING_COMMAND_PASTE); }, s);
  add_item(
      edit, "Select _All", [](WindowState& w) { editing(w, WEBKIT_EDITING_COMMAND_SELECT_ALL); },
      s);

  GtkWidget* view = add_menu(bar, "_View");
  add_item(
      view, "_Reload", [](WindowState& w) { webkit_web_view_reload(w.view); }, s);
  gtk_menu_shell_append(GTK_MENU_SHELL(view), gtk_separator_menu_item_new());
  add_item(
      view, "Zoom _In", [](WindowState& w) { zoom(w, 1.1); }, s);
  // Dividing by the zoom-in factor means one Zoom In followed by one Zoom Out returns to the same
  // level (1.0 × 1.1 ÷ 1.1 = 1.0), unless the clamp changed the level in between.
  add_item(
      view, "Zoom _Out", [](WindowState& w) { zoom(w, 1 / 1.1); }, s);
  // Passing 0 selects the reset branch in zoom, which sets the level back to 1.0.
  add_item(
      view, "_Actual Size", [](WindowState& w) { zoom(w, 0); }, s);

  GtkWidget* window = add_menu(bar, "_Window");
  add_item(
      window, "_Minimize", [](WindowState& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }, s);

  GtkWidget* help = add_menu(bar, "_Help");
  // show_about already has the MenuAction signature, so it is passed directly without a wrapping
  // lambda.
  add_item(help, "_About", show_about, s);
  return bar;
}

}  // namespace platform::gtk
