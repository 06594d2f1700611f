// The names the GTK backend's two halves of the page bridge share: the web
// process extension (page_extension.cpp), which gives the top document its
// entry point and carries its calls, and the window (gtk_window.cpp), which
// reads them and answers. Plain constants: the extension links nothing of
// the backend.
//
// The page side: at the creation of a top frame's global object, the
// extension defines on it the configurable, non-enumerable property
// `kEntryName`, a native function connect(receive). Its first call removes
// the property and returns post(text, ...): each argument one request text
// ({"id", "cmd", "payload"}), all of them one message to the UI process.
// Every later call of connect gives null. Answers come back as calls
// receive(text), `text` a JSON array of replies ({"id", "ok", "value"}).
//
// The UI side: the message kCallMessage carries (t document, s origin,
// aay requests), the origin read when the document's global object was
// made; the answers go back as kReplyMessage (t document, u count, s
// replies), to the page the web view shows, where only the document that
// sent the calls takes them.
#pragma once

namespace platform::gtk::bridge {

inline constexpr const char* kEntryName = "__shell_bridge";
inline constexpr const char* kCallMessage = "shell-bridge-call";
inline constexpr const char* kReplyMessage = "shell-bridge-reply";
inline constexpr const char* kCallFormat = "(tsaay)";
inline constexpr const char* kReplyFormat = "(tus)";
// The extension's folder, beside the module or program holding the backend.
inline constexpr const char* kExtensionFolder = "web-extension";

}  // namespace platform::gtk::bridge
