// One window: a GtkWindow holding the default application menu (menu.cpp)
// above a WebKitWebView, its hooks and the UI side of its page bridge. Downloads are in
// downloads.cpp.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "platform/core/bridge_wire.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/url/url.hpp"

namespace platform::gtk {

namespace {

Result<std::string> start_address(const WebviewUrl& target) {
  if (const auto* external = std::get_if<ExternalUrl>(&target)) return external->url.href();
  std::string path = std::get<AppPath>(target).path;
  std::string text = "shell://localhost";
  if (path.empty() || path.front() != '/') text += '/';
  text += path;
  auto parsed = url::parse(text);
  if (!parsed) return fail("window start address does not parse: " + text);
  return parsed->href();
}

std::optional<url::Url> parse_uri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  auto parsed = url::parse(uri);
  if (!parsed) return std::nullopt;
  return *std::move(parsed);
}

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  return request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
}

// --- the answers to page commands ----------------------------------------------

// Sends the answers collected so far, one message per document.
void flush_replies(WindowState& s) {
  s.flush_scheduled = false;
  std::vector<std::pair<std::uint64_t, std::string>> outbox = std::exchange(s.outbox, {});
  if (s.view == nullptr) return;
  while (!outbox.empty()) {
    std::uint64_t document = outbox.front().first;
    std::string text = "[";
    guint32 count = 0;
    std::erase_if(outbox, [&](auto& entry) {
      if (entry.first != document) return false;
      if (count++ != 0) text += ',';
      text += entry.second;
      return true;
    });
    text += ']';
    // Handed over without a copy; the reply writer's text is valid UTF-8
    // and escapes every control character.
    auto* owned = new std::string(std::move(text));
    GVariant* replies = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GVariant* body = g_variant_new("(tu@s)", document, count, replies);
    webkit_web_view_send_message_to_page(
        s.view, webkit_user_message_new(bridge::kReplyMessage, body), nullptr, nullptr, nullptr);
  }
}

// Queues one answer for the document that asked. Answers given while a
// message of calls is read go out when it has been read; any other is sent
// at the next turn of the loop, together with whatever else is answered
// until then. No answer waits for another call.
void queue_reply(const std::shared_ptr<WindowState>& s, std::uint64_t document, std::string text) {
  s->outbox.emplace_back(document, std::move(text));
  if (s->reading_calls || s->flush_scheduled) return;
  s->flush_scheduled = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        flush_replies(**static_cast<std::shared_ptr<WindowState>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<WindowState>(s),
      [](gpointer data) { delete static_cast<std::shared_ptr<WindowState>*>(data); });
}

// The answer to one page command, given once, on the main thread; a call
// dropped without an answer is answered with an error so the page's
// promise settles.
class ReplyHandle {
 public:
  ReplyHandle(std::shared_ptr<WindowState> s, std::uint64_t document, Json id)
      : s_(std::move(s)), document_(document), id_(std::move(id)) {}
  ~ReplyHandle() {
    if (!sent_) send(false, "the command was dropped without an answer");
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  // Set by the first answer given; later ones are dropped.
  std::atomic<bool> claimed{false};

  void send(bool ok, const Json& value) {
    if (sent_) return;
    sent_ = true;
    queue_reply(s_, document_, platform::bridge::reply_text(id_, ok, value));
  }

 private:
  std::shared_ptr<WindowState> s_;
  std::uint64_t document_;
  Json id_;
  bool sent_ = false;
};

std::function<void(bool, Json)> make_reply(const std::shared_ptr<WindowState>& s,
                                           std::uint64_t document, Json id) {
  // Created, answered and freed on the main thread; an answer given on
  // another thread is carried there.
  GtkBackend* owner = s->backend;
  std::shared_ptr<ReplyHandle> handle(new ReplyHandle(s, document, std::move(id)),
                                      [owner](ReplyHandle* h) {
                                        if (on_main_thread()) {
                                          delete h;
                                        } else {
                                          owner->post([h] { delete h; });
                                        }
                                      });
  return [owner, handle](bool ok, Json value) {
    // The first answer, from whichever thread, is the one sent.
    if (handle->claimed.exchange(true)) return;
    if (on_main_thread()) {
      handle->send(ok, value);
    } else {
      owner->post([handle, ok, value = std::move(value)] { handle->send(ok, value); });
    }
  };
}

// --- web view signals ---------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto s = hold(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine's default
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = request_uri(action);
  auto target = parse_uri(uri);
  if (!target || s->events == nullptr) {
    // What cannot be asked about does not load.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  std::optional<LinkClick> link_click;
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    const char* name = webkit_navigation_action_get_frame_name(action);
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    link_click = LinkClick{name != nullptr ? name : "",
                           (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0};
  }
  // A link with a target, or one clicked with Control or Shift held (which
  // the engine reports as a navigation of its frame), asks for a window:
  // the hook hears of it; no window opens and the frame stays, whatever the
  // answer (the backend contract, backend.hpp).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      (link_click && link_click->control_or_shift)) {
    NewWindowFeatures features;
    features.link_click = std::move(link_click);
    s->events->new_window(*target, features);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Asked for every frame's navigation: the engine does not say which frame
  // navigates.
  if (!s->events->navigation(*target)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  s->pending_navigation = uri;
  s->navigated_since_failure = true;
  webkit_policy_decision_use(decision);
  return TRUE;
}

// window.open: the hook hears of it; returning no view makes the page's
// window.open give null, and nothing opens, whatever the answer.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto s = hold(data);
  auto target = parse_uri(request_uri(action));
  if (target && s->events != nullptr) s->events->new_window(*target, NewWindowFeatures{});
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto s = hold(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // After a failed load the engine shows its error page through a load
    // of its own, which no navigation asked for; it is not a page of the
    // site and is not reported.
    s->in_error_page = s->error_page_next && !s->navigated_since_failure;
    s->error_page_next = false;
    s->load_failed = false;
    if (s->in_error_page) return;
    // A load the page starts still shows the old address here; the
    // navigation just allowed names the new one.
    std::string uri = s->pending_navigation.value_or("");
    s->pending_navigation.reset();
    if (uri.empty() && webkit_web_view_get_uri(view) != nullptr)
      uri = webkit_web_view_get_uri(view);
    if (auto target = parse_uri(uri.c_str()); target && s->events != nullptr)
      s->events->page_load(PageLoadEvent::started, *target);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // The engine reports FINISHED after a failed load too (a download, an
    // unreachable address); that leaves no new page to report.
    if (s->load_failed || s->in_error_page) return;
    if (auto target = parse_uri(webkit_web_view_get_uri(view)); target && s->events != nullptr)
      s->events->page_load(PageLoadEvent::finished, *target);
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* s = static_cast<WindowState*>(data);
  s->load_failed = true;
  // These leave the old page (or let another load follow); any other
  // failure makes the engine load its error page next.
  bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
               g_error_matches(error, WEBKIT_POLICY_ERROR,
                               WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
               g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  if (!quiet) {
    s->error_page_next = true;
    s->navigated_since_failure = false;
  }
  return FALSE;  // the engine's default: its error page, or the old page stays
}

// The calls one document made in one turn of its loop, stamped with its
// origin by the web process half of the bridge (page_extension.cpp).
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kCallMessage) != 0) return FALSE;
  GVariant* body = webkit_user_message_get_parameters(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE(bridge::kCallFormat)))
    return TRUE;
  auto s = hold(data);
  guint64 document = 0;
  const char* origin = nullptr;
  g_autoptr(GVariant) requests = nullptr;
  g_variant_get(body, "(t&s@aay)", &document, &origin, &requests);
  s->reading_calls = true;
  const gsize count = g_variant_n_children(requests);
  for (gsize i = 0; i < count; ++i) {
    g_autoptr(GVariant) item = g_variant_get_child_value(requests, i);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_variant_get_fixed_array(item, &size, 1));
    auto request = platform::bridge::parse_request(origin, std::string_view(text, size));
    if (!request) {
      // Every request is answered, a refused one with the id it could be
      // read with (or null), so the page's call settles.
      queue_reply(s, document,
                  platform::bridge::reply_text(request.error().id, false, request.error().error));
      continue;
    }
    auto answer = make_reply(s, document, request->id);
    if (s->events == nullptr) {
      answer(false, "the window is closed");
      continue;
    }
    s->events->ipc(IpcRequest{
        .stamped_origin = std::move(request->origin),
        .command = std::move(request->command),
        .payload = std::move(request->payload),
        .reply = std::move(answer),
    });
  }
  s->reading_calls = false;
  flush_replies(*s);
  return TRUE;
}

// --- window signals -------------------------------------------------------------

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto s = hold(data);
  if (s->events == nullptr) return FALSE;
  // TRUE keeps the window; FALSE lets GTK destroy it.
  return s->events->close_requested() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto s = hold(data);
  s->window = nullptr;
  s->view = nullptr;
  s->backend->forget_window(s.get());
  if (WindowEvents* events = std::exchange(s->events, nullptr)) events->destroyed();
}

// Size and position count only while the window is neither maximized nor
// full-screen (then they are the window manager's, not the user's).
void track_normal(WindowState& s) {
  if (s.window == nullptr || s.maximized || s.fullscreen) return;
  if (!gtk_widget_get_visible(s.window)) return;
  WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(s.window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(s.window), &g.width, &g.height);
  s.normal = g;
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto s = hold(data);
  if (!s->shown_once) return FALSE;
  track_normal(*s);
  if (s->events != nullptr) s->events->geometry_changed();
  return FALSE;
}

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto s = hold(data);
  if (!s->shown_once) return FALSE;
  s->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (s->events != nullptr) s->events->geometry_changed();
  return FALSE;
}

// --- drops from other programs ---------------------------------------------------

// With the shell's own drop handler, files dragged in from other programs
// stop at the window instead of reaching the page; drags inside the page
// and dragged text still go to the page.
bool is_foreign_file_drag(GtkWidget* view, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) == view) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    g_autofree gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    if (g_strcmp0(name, "text/uri-list") == 0) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                        gpointer) {
  if (!is_foreign_file_drag(view, context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_foreign_file_drag(view, context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// --- the native window ------------------------------------------------------------

class GtkNativeWindow final : public NativeWindow {
 public:
  explicit GtkNativeWindow(std::shared_ptr<WindowState> state) : s_(std::move(state)) {}

  ~GtkNativeWindow() override {
    // The core let go of the window: it goes, and reports nothing more.
    s_->events = nullptr;
    if (s_->window != nullptr) {
      GtkWidget* widget = s_->window;
      if (on_main_thread()) {
        gtk_widget_destroy(widget);
      } else {
        g_object_ref(widget);
        s_->backend->post([widget] {
          gtk_widget_destroy(widget);
          g_object_unref(widget);
        });
      }
    }
  }

  Result<> show() override {
    return on_main("show", [](WindowState& s) {
      // Shown again where it was hidden, or first shown where it was
      // restored (a centred window would otherwise be centred again); once
      // shown, the window is wherever the user puts it.
      if (s.saved_position) {
        gtk_window_move(GTK_WINDOW(s.window), s.saved_position->first, s.saved_position->second);
        s.saved_position.reset();
      }
      gtk_widget_show(s.window);
      raise_window(s);
    });
  }
  Result<> hide() override {
    return on_main("hide", [](WindowState& s) {
      if (!gtk_widget_get_visible(s.window)) return;
      int x = 0;
      int y = 0;
      gtk_window_get_position(GTK_WINDOW(s.window), &x, &y);
      s.saved_position = std::make_pair(x, y);
      gtk_widget_hide(s.window);
    });
  }
  Result<> unminimize() override {
    return on_main("unminimize",
                   [](WindowState& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
  }
  Result<> set_focus() override {
    return on_main("set_focus", [](WindowState& s) { raise_window(s); });
  }
  Result<> close() override {
    // Closing twice is harmless; destroyed() is reported once, from the
    // widget's destroy signal.
    if (s_->window == nullptr) return {};
    auto keep = s_;
    if (on_main_thread()) {
      gtk_widget_destroy(keep->window);
    } else {
      keep->backend->post([keep] {
        if (keep->window != nullptr) gtk_widget_destroy(keep->window);
      });
    }
    return {};
  }
  Result<bool> is_visible() override {
    if (s_->window == nullptr) return false;
    if (!on_main_thread()) return fail("is_visible is answered on the main thread only");
    return gtk_widget_get_visible(s_->window) != FALSE;
  }
  Result<> set_badge_count(std::optional<std::int64_t> count) override {
    if (s_->window == nullptr) return fail("window is closed");
    return emit_badge(*s_->backend, count);
  }
  Result<> navigate(const url::Url& target) override {
    return on_main("navigate", [href = target.href()](WindowState& s) {
      webkit_web_view_load_uri(s.view, href.c_str());
    });
  }
  Result<> eval(std::string_view script) override {
    return on_main("eval", [text = std::string(script)](WindowState& s) {
      webkit_web_view_evaluate_javascript(s.view, text.data(), static_cast<gssize>(text.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::optional<url::Url> url() override {
    if (s_->view == nullptr || !on_main_thread()) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(s_->view);
    if (uri == nullptr) return std::nullopt;
    if (!s_->shown_url || s_->shown_uri != uri) {
      s_->shown_uri = uri;
      s_->shown_url = parse_uri(uri);
    }
    return s_->shown_url;
  }
  Result<WindowGeometry> geometry() override {
    if (s_->window == nullptr) return fail("window is closed");
    if (!on_main_thread()) return fail("geometry is answered on the main thread only");
    WindowState& s = *s_;
    GtkWindow* window = GTK_WINDOW(s.window);
    // The size and position seen by the last configure-event (or applied
    // last); the live ones only before there were any.
    WindowGeometry g;
    if (s.normal) {
      g = *s.normal;
    } else {
      gtk_window_get_position(window, &g.x, &g.y);
      gtk_window_get_size(window, &g.width, &g.height);
    }
    g.visible = gtk_widget_get_visible(s.window) != FALSE;
    // A hidden window is where it was when it was hidden.
    if (!g.visible && s.saved_position && !s.normal) {
      g.x = s.saved_position->first;
      g.y = s.saved_position->second;
    }
    g.maximized = s.maximized || gtk_window_is_maximized(window) != FALSE;
    g.fullscreen = s.fullscreen;
    g.decorated = gtk_window_get_decorated(window) != FALSE;
    return g;
  }
  std::optional<ScreenArea> work_area_at(int x, int y) override {
    if (s_->window == nullptr || !on_main_thread()) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(s_->window);
    GdkMonitor* monitor =
        display != nullptr ? gdk_display_get_monitor_at_point(display, x, y) : nullptr;
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return ScreenArea{area.x, area.y, area.width, area.height};
  }
  Result<> apply_geometry(const WindowGeometry& geometry) override {
    if (s_->window == nullptr) return fail("window is closed");
    if (!on_main_thread()) return fail("geometry is applied on the main thread only");
    WindowState& s = *s_;
    GtkWindow* window = GTK_WINDOW(s.window);
    // A centred window would be centred again on the next show; a restored
    // position replaces centring.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, geometry.x, geometry.y);
    if (geometry.width > 0 && geometry.height > 0)
      gtk_window_resize(window, geometry.width, geometry.height);
    s.saved_position = std::make_pair(geometry.x, geometry.y);
    WindowGeometry normal = geometry;
    normal.maximized = false;
    normal.fullscreen = false;
    s.normal = normal;
    gtk_window_set_decorated(window, geometry.decorated ? TRUE : FALSE);
    if (geometry.maximized) {
      gtk_window_maximize(window);
    } else {
      gtk_window_unmaximize(window);
    }
    if (geometry.fullscreen) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
    bool visible = gtk_widget_get_visible(s.window) != FALSE;
    if (geometry.visible && !visible) {
      gtk_widget_show(s.window);
      s.saved_position.reset();
    } else if (!geometry.visible && visible) {
      gtk_widget_hide(s.window);
    }
    return {};
  }

 private:
  // Runs a GTK operation on the main thread: now when called there, else
  // posted (the call then reports success before it has run).
  template <class Op>
  Result<> on_main(const char*, Op op) {
    if (s_->window == nullptr) return fail("window is closed");
    if (on_main_thread()) {
      op(*s_);
      return {};
    }
    s_->backend->post([keep = s_, op = std::move(op)] {
      if (keep->window != nullptr) op(*keep);
    });
    return {};
  }

  std::shared_ptr<WindowState> s_;
};

// The inner size and its minimum are the page's: the menu bar comes on top
// of them. The minimum is the web view's own, so the window (menu bar
// included) can never make the page smaller.
void size_page_area(GtkWindow* window, GtkWidget* menu_bar, GtkWidget* view,
                    const WindowSpec& spec) {
  int menu_height = 0;
  gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_height);
  int width = 800;
  int height = 600;
  if (spec.inner_size) {
    width = static_cast<int>(std::lround(spec.inner_size->width));
    height = static_cast<int>(std::lround(spec.inner_size->height));
  }
  gtk_window_set_default_size(window, width, height + menu_height);
  if (spec.min_inner_size) {
    gtk_widget_set_size_request(view, static_cast<int>(std::lround(spec.min_inner_size->width)),
                                static_cast<int>(std::lround(spec.min_inner_size->height)));
  }
}

}  // namespace

Result<std::unique_ptr<NativeWindow>> make_window(GtkBackend& backend, const WindowSpec& spec,
                                                  WindowEvents& events,
                                                  std::shared_ptr<WindowState>& state_out) {
  auto start = start_address(spec.url);
  if (!start) return std::unexpected(start.error());
  auto s = std::make_shared<WindowState>();
  s->backend = &backend;
  s->events = &events;
  s->label = spec.label;
  s->title = spec.title;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : spec.init_scripts) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.context(),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The engine gives every address of a local scheme an origin of its own
  // unless local pages may reach each other; the shell's pages then fetch
  // their own assets. They still cannot read file:// addresses (another
  // origin without CORS).
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view), TRUE);
#ifdef PLATFORM_GTK_WEB_INSPECTOR
  // Debug builds only: the web inspector, from the page's context menu
  // ("Inspect Element"), with the page's console.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
#endif
  s->view = view;
  g_object_set_data(G_OBJECT(view), kWindowStateKey, s.get());
  // The widget keeps the state alive as long as it exists.
  g_object_set_data_full(G_OBJECT(window), kWindowStateKey, new std::shared_ptr<WindowState>(s),
                         [](gpointer p) { delete static_cast<std::shared_ptr<WindowState>*>(p); });

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), s.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), s.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), s.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), s.get());
  // The page bridge: the calls of the view's top documents.
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), s.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), s.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), s.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure_event), s.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), s.get());
  if (spec.drag_drop_handler) {
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  }

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* menu_bar = build_menu(s.get(), accel);
  gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
  g_object_unref(accel);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  gtk_widget_show_all(box);
  size_page_area(GTK_WINDOW(window), menu_bar, GTK_WIDGET(view), spec);
  // The window itself is shown from the loop, once whoever made it has had
  // the chance to place it (a restored position replaces centring).
  s->backend->post([keep = s] {
    if (keep->window == nullptr || keep->shown_once) return;
    gtk_widget_show(keep->window);
    // GTK centres a centred window again on every show; once placed, it
    // stays where it is, or wherever the user puts it.
    gtk_window_set_position(GTK_WINDOW(keep->window), GTK_WIN_POS_NONE);
    keep->saved_position.reset();
    keep->shown_once = true;
  });
  webkit_web_view_load_uri(view, start->c_str());

  state_out = s;
  return std::unique_ptr<NativeWindow>(new GtkNativeWindow(std::move(s)));
}

}  // namespace platform::gtk
