// The generated context: everything the shell needs that is fixed when the
// program is built.
#pragma once

#include "platform/core/assets.hpp"
#include "platform/core/context.hpp"

namespace quillmere::config {

// The embedded-asset table over the program's static data: "/index.html" as
// one Brotli stream, no content-security hashes.
platform::EmbeddedAssetTable make_asset_table();

// The complete record, members filled in order: configuration, the given
// asset table behind the asset interface, the window icon, no application
// icon, package details, command authority and the eight page scripts.
platform::GeneratedContext build_context(platform::EmbeddedAssetTable assets);

}  // namespace quillmere::config
