// libFuzzer target for the window-state file: any bytes must give a set of
// well-formed entries (or none) without a crash; the entries must survive
// being written and read again unchanged, and a restored geometry clamped
// to a screen must lie within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plugins/window_state_file.hpp"

using namespace platform;
using namespace platform::plugins;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto states = parse_window_states(input);
  if (parse_window_states(window_states_text(states)) != states) std::abort();

  const ScreenArea screens[] = {{0, 27, 1920, 1053}, {-1280, 0, 1280, 1024}, {0, 0, 1, 1}};
  for (const auto& [label, g] : states) {
    if (g.width < 1 || g.height < 1) std::abort();
    for (const ScreenArea& a : screens) {
      WindowGeometry c = clamp_to(g, a);
      if (c.width < 1 || c.width > a.width || c.height < 1 || c.height > a.height) std::abort();
      if (c.x < a.x || c.x + c.width > a.x + a.width) std::abort();
      if (c.y < a.y || c.y + c.height > a.y + a.height) std::abort();
    }
  }
  return 0;
}
