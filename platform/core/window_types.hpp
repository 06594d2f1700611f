// Value types shared by windows, their hooks and the backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/json.hpp"
#include "platform/url/url.hpp"

namespace platform {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// Where a window is and how it shows: position and size in screen pixels
// (the size and position it has when neither maximized nor full-screen),
// and its state flags.
// A rectangle of the screen, in the same units as WindowGeometry.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenArea&) const = default;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

enum class PageLoadEvent { started, finished };

// The hook's answer to a page's request for a new window. No backend opens
// a window the core did not create (it would have no label, no hooks and no
// page-command check), so the page gets no window either way; the answer is
// the hook's record of whether it took the request (see backend.hpp).
enum class NewWindowResponse { allow, deny };

// A click on a link that asks for a new window: the link's target ("_blank"
// or a frame name, empty when it has none) and whether Control or Shift
// was held.
struct LinkClick {
  std::string target;
  bool control_or_shift = false;
};

struct NewWindowFeatures {
  std::optional<LogicalSize> size;
  // Set when the request is a click on a link, in any frame; a script's
  // request (window.open) has none.
  std::optional<LinkClick> link_click{};
};

// A download as the web view reports it: first requested (the hook may
// replace the destination), later finished.
struct DownloadRequested {
  url::Url url;
  std::filesystem::path destination;
  // The hook created the destination as an empty file of its own, so that
  // no other download takes the name: the download writes into it (and
  // removes it when it fails). Otherwise an existing destination is never
  // written.
  bool reserved = false;
  // The longest file name, in bytes, the backend can save the download
  // under (it may lengthen the name for a temporary file while the
  // download runs).
  std::size_t max_name_bytes = 255;
  // The backend writes the transfer under the destination's name with this
  // suffix and renames it to the destination when it ends: a name is free
  // only when that name is free too. A destination whose partial name is
  // taken is never written.
  std::string partial_suffix{};
};
struct DownloadFinished {
  url::Url url;
  std::optional<std::filesystem::path> path;
  bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

// Where a window's web view starts: an address on the network, or a path
// among the shell's own local pages.
struct ExternalUrl {
  url::Url url;
};
struct AppPath {
  std::string path;
};
using WebviewUrl = std::variant<ExternalUrl, AppPath>;

// The payload of a page command: normally a JSON value, or raw bytes.
using InvokePayload = std::variant<Json, std::vector<std::uint8_t>>;

}  // namespace platform
