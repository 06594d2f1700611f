// The web process half of the page bridge (the names and the protocol are
// in bridge.hpp). It runs inside the engine's web process, loaded from the
// backend's extension folder, and gives each top-frame document one entry
// point. The origin a call carries is the one read when the calling
// document's global object was made, before any of its scripts ran; answers
// go back to that document only. Frames other than the top one never get
// the entry point.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/bridge_limits.hpp"
#include "platform/gtk/bridge.hpp"

namespace {

namespace names = platform::gtk::bridge;
namespace limits = platform::bridge;

// One top-frame document that got the entry point. It lives as long as its
// native functions (the collector frees them with the document), so a
// document restored from the back-forward cache keeps its bridge.
struct Document {
  WebKitWebPage* page = nullptr;
  std::string origin;
  // The page script's receiver: known once connected, held (and with it
  // the document) only while calls of the document are unanswered.
  JSCWeakValue* receiver = nullptr;
  JSCValue* held = nullptr;
  std::uint64_t in_flight = 0;
  bool connected = false;
  // Native functions of the document not yet freed by the collector.
  int functions = 0;

  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (held != nullptr) g_object_unref(held);
    if (receiver != nullptr) g_object_unref(receiver);
  }
};

struct Extension {
  std::unordered_map<std::uint64_t, std::unique_ptr<Document>> documents;
  // Documents whose functions the collector freed, forgotten from the
  // loop (not from inside the collector, where engine objects must not be
  // released).
  std::vector<std::uint64_t> gone;
  bool sweep_scheduled = false;
  // Ids are unique across web processes too (a view may move to a new
  // one): a random high half, a counter below.
  std::uint64_t next_id = static_cast<std::uint64_t>(g_random_int()) << 32;

  Document* find(std::uint64_t id) {
    auto it = documents.find(id);
    return it != documents.end() ? it->second.get() : nullptr;
  }
};

gboolean sweep(gpointer data) {
  auto* extension = static_cast<Extension*>(data);
  extension->sweep_scheduled = false;
  for (std::uint64_t id : std::exchange(extension->gone, {})) {
    Document* doc = extension->find(id);
    // A document still waiting for answers is held by its receiver; it
    // goes once they came.
    if (doc != nullptr && doc->functions == 0 && doc->in_flight == 0)
      extension->documents.erase(id);
  }
  return G_SOURCE_REMOVE;
}

void forget_later(Extension& extension, std::uint64_t id) {
  extension.gone.push_back(id);
  if (extension.sweep_scheduled) return;
  extension.sweep_scheduled = true;
  g_idle_add(sweep, &extension);
}

// What a native function of one document knows of it; freed with the
// function, by the collector.
struct Handle {
  Extension* extension;
  std::uint64_t id;
};

Handle* new_handle(Extension* extension, std::uint64_t id) {
  if (Document* doc = extension->find(id)) ++doc->functions;
  return new Handle{extension, id};
}

void free_handle(gpointer data) {
  std::unique_ptr<Handle> handle(static_cast<Handle*>(data));
  Document* doc = handle->extension->find(handle->id);
  if (doc != nullptr && --doc->functions == 0) forget_later(*handle->extension, handle->id);
}

// Hands `text` (a JSON array of replies) to the document's receiver:
// `receiver` when given, else the held one, else the one it connected
// with if it still exists.
void deliver(Document& doc, JSCValue* receiver, const char* text) {
  g_autoptr(JSCValue) weak = nullptr;
  if (receiver == nullptr) receiver = doc.held;
  if (receiver == nullptr && doc.receiver != nullptr)
    receiver = weak = jsc_weak_value_get_value(doc.receiver);
  if (receiver == nullptr || !jsc_value_is_function(receiver)) return;
  g_autoptr(JSCValue) result = jsc_value_function_call(receiver, G_TYPE_STRING, text, G_TYPE_NONE);
  jsc_context_clear_exception(jsc_value_get_context(receiver));
}

// A request refused here, before it is copied to the UI process.
std::string refusal(std::string_view id, const char* error) {
  std::string out = "{\"id\":";
  out += id.empty() ? std::string_view("null") : id;
  out += ",\"ok\":false,\"value\":\"";
  out += error;  // the error texts need no escapes
  out += "\"}";
  return out;
}

// post(text, ...): every request of one turn of the page's loop, sent as
// one message.
void post(GPtrArray* args, gpointer data) {
  auto* handle = static_cast<Handle*>(data);
  Document* doc = handle->extension->find(handle->id);
  if (doc == nullptr || !doc->connected) return;
  GVariantBuilder requests;
  g_variant_builder_init(&requests, G_VARIANT_TYPE("aay"));
  std::uint64_t sent = 0;
  std::string refused;
  for (guint i = 0; i < args->len; ++i) {
    auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, i));
    if (!jsc_value_is_string(value)) {
      refused += (refused.empty() ? "" : ",") + refusal({}, limits::kNotATextText);
      continue;
    }
    // Read as bytes, so that a NUL in the text is part of it.
    g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (size > limits::kMaxRequestBytes) {
      std::string_view view(text != nullptr ? text : "", size);
      refused += (refused.empty() ? "" : ",") +
                 refusal(limits::leading_id_text(view), limits::kTooLargeText);
      continue;
    }
    g_variant_builder_add_value(&requests,
                                g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    ++sent;
  }
  if (sent == 0) {
    g_variant_builder_clear(&requests);
  } else {
    if (doc->in_flight == 0 && doc->held == nullptr && doc->receiver != nullptr)
      doc->held = jsc_weak_value_get_value(doc->receiver);
    doc->in_flight += sent;
    GVariant* body = g_variant_new("(tsaay)", handle->id, doc->origin.c_str(), &requests);
    webkit_web_page_send_message_to_view(
        doc->page, webkit_user_message_new(names::kCallMessage, body), nullptr, nullptr, nullptr);
  }
  if (!refused.empty()) deliver(*doc, nullptr, ("[" + refused + "]").c_str());
}

// connect(receive): the first call takes the entry point off the global
// object and gives the document's native post function.
JSCValue* connect(JSCValue* receive, gpointer data) {
  auto* handle = static_cast<Handle*>(data);
  JSCContext* context = jsc_context_get_current();
  Document* doc = handle->extension->find(handle->id);
  if (doc == nullptr || doc->connected || !jsc_value_is_function(receive))
    return jsc_value_new_null(context);
  doc->connected = true;
  doc->receiver = jsc_weak_value_new(receive);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  jsc_value_object_delete_property(global, names::kEntryName);
  return jsc_value_new_function_variadic(context, "post", G_CALLBACK(post),
                                         new_handle(handle->extension, handle->id), free_handle,
                                         G_TYPE_NONE);
}

// The entry point the page sees: the native connect wrapped by a function
// made before the document's scripts ran, with the engine's own
// String.prototype.toWellFormed and Reflect.apply. The engine's conversion
// to UTF-8 would end a text at a lone surrogate; it becomes U+FFFD, as an
// escaped one does natively.
constexpr const char* kEntryWrapper = R"JS(((connect, wellFormed, apply) => {
  'use strict';
  const none = [];
  return function connectBridge(receive) {
    const post = connect(receive);
    if (post === null) return null;
    return function postRequests(...texts) {
      for (let i = 0; i < texts.length; i++) {
        if (typeof texts[i] === 'string') texts[i] = apply(wellFormed, texts[i], none);
      }
      apply(post, undefined, texts);
    };
  };
}))JS";

void window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* extension = static_cast<Extension*>(data);
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  // No script of the document has run yet: what it reads is the engine's.
  g_autoptr(JSCValue) origin = jsc_context_evaluate(context, "location.origin", -1);
  g_autofree char* origin_text =
      jsc_value_is_string(origin) ? jsc_value_to_string(origin) : nullptr;
  g_autoptr(JSCValue) wrapper = jsc_context_evaluate(context, kEntryWrapper, -1);
  g_autoptr(JSCValue) well_formed =
      jsc_context_evaluate(context, "String.prototype.toWellFormed", -1);
  g_autoptr(JSCValue) apply = jsc_context_evaluate(context, "Reflect.apply", -1);
  jsc_context_clear_exception(context);
  if (origin_text == nullptr || !jsc_value_is_function(wrapper) ||
      !jsc_value_is_function(well_formed) || !jsc_value_is_function(apply))
    return;

  std::uint64_t id = ++extension->next_id;
  auto doc = std::make_unique<Document>();
  doc->page = page;
  doc->origin = origin_text;
  extension->documents.emplace(id, std::move(doc));

  g_autoptr(JSCValue) native =
      jsc_value_new_function(context, "connect", G_CALLBACK(connect), new_handle(extension, id),
                             free_handle, JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) entry =
      jsc_value_function_call(wrapper, JSC_TYPE_VALUE, native, JSC_TYPE_VALUE, well_formed,
                              JSC_TYPE_VALUE, apply, G_TYPE_NONE);
  jsc_context_clear_exception(context);
  if (entry == nullptr || !jsc_value_is_function(entry)) return;
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, names::kEntryName, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        entry);
}

gboolean user_message_received(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), names::kReplyMessage) != 0) return FALSE;
  GVariant* body = webkit_user_message_get_parameters(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE(names::kReplyFormat)))
    return TRUE;
  auto* extension = static_cast<Extension*>(data);
  guint64 id = 0;
  guint32 count = 0;
  const char* text = nullptr;
  g_variant_get(body, "(tu&s)", &id, &count, &text);
  Document* doc = extension->find(id);
  if (doc == nullptr) return TRUE;
  // Counted before the page runs: what it does in the receiver may send
  // more calls (which hold the receiver again).
  doc->in_flight -= std::min<std::uint64_t>(count, doc->in_flight);
  JSCValue* release = doc->in_flight == 0 ? std::exchange(doc->held, nullptr) : nullptr;
  deliver(*doc, release, text);
  if (release != nullptr) g_object_unref(release);
  // A document whose functions are gone waited only for these answers.
  doc = extension->find(id);
  if (doc != nullptr && doc->functions == 0 && doc->in_flight == 0) forget_later(*extension, id);
  return TRUE;
}

void page_destroyed(gpointer data, GObject* page) {
  auto* extension = static_cast<Extension*>(data);
  auto* gone = reinterpret_cast<WebKitWebPage*>(page);
  std::erase_if(extension->documents,
                [gone](const auto& entry) { return entry.second->page == gone; });
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer data) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(user_message_received), data);
  g_object_weak_ref(G_OBJECT(page), page_destroyed, data);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  // Lives as long as the web process.
  auto* state = new Extension();
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), state);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), state);
}
