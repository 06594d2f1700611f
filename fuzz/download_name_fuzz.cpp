// libFuzzer target for download names: a proposed file name and an address
// (split at the first 0x01 byte), both from outside, must give names that
// are valid UTF-8, within the length limit, never empty and never a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.hpp"
#include "platform/url/utf8.hpp"
#include "src/lib/download_name.hpp"

namespace {

void check(std::string_view name, std::size_t limit) {
  if (name.empty() || name.size() > limit || !platform::url::is_valid_utf8(name)) std::abort();
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto split = input.find('\x01');
  std::string_view proposed = input.substr(0, split);
  std::string_view address = split == std::string_view::npos ? std::string_view("https://x.test/")
                                                             : input.substr(split + 1);
  auto url = platform::url::parse(address);
  if (!url) return 0;
  // A NUL cannot be part of a path the web engine proposes.
  if (proposed.find('\0') != std::string_view::npos) return 0;
  std::string name =
      quillmere::download_name(std::string("/proposed/") + std::string(proposed), *url);
  if (name.empty() || !platform::url::is_valid_utf8(name)) std::abort();
  for (std::size_t limit : {std::size_t{255}, std::size_t{244}, std::size_t{48}})
    for (int n : {1, 2, 10, 999}) {
      std::string candidate = quillmere::candidate_name(name, n, limit);
      if (n == 1 && name.size() <= limit && candidate != name) std::abort();
      check(candidate, limit);
    }
  return 0;
}
