// libFuzzer target for the update manifest: any feed answer body must give a
// manifest or a failure; a manifest's version must read back as itself, and
// choosing its package must not fail in any other way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/semver.hpp"
#include "platform/plugins/update/manifest.hpp"

namespace update = platform::plugins::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = update::parse_manifest(input);
  if (manifest) {
    auto again = platform::SemVer::parse(manifest->version.to_string());
    if (!again || again->to_string() != manifest->version.to_string()) std::abort();
    if (update::strip_v(manifest->version_text).starts_with('v')) std::abort();
    auto package = update::choose_package(*manifest, "linux", "x86_64", "app");
    if (package && package->url.empty()) std::abort();
  }
  (void)update::is_rfc3339(input);
  return 0;
}
