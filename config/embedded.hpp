// Data embedded in the program at build time by config-embed (see
// config/CMakeLists.txt): the placeholder page as one Brotli stream, the
// window icon's pixels, the updater's public key and the page scripts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere::config::embedded {

struct RgbaPicture {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// shell/index.html, compressed (quality 11, 22-bit window).
std::span<const std::uint8_t> index_html_brotli();
// icons/32x32.png, decoded.
RgbaPicture window_icon();
// config/updater.pub (the two-line public-key file) in base64.
std::string_view updater_pubkey();
// config/scripts/*.js in table order, each joined into one line ending "\n".
std::span<const std::string_view> page_scripts();

}  // namespace quillmere::config::embedded
