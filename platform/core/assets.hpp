// The table of files that the program carries itself (its local pages),
// stored Brotli-compressed, and the asset interface through which the shell
// reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class App;

struct EmbeddedAssetTable {
  // Asset path (beginning with "/") -> one Brotli stream.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

// The asset interface over an EmbeddedAssetTable.
class Assets {
 public:
  Assets() = default;
  explicit Assets(EmbeddedAssetTable table) : table_(std::move(table)) {}

  // Called when the shell starts; nothing to prepare.
  void setup(App&) {}
  // The decompressed bytes of the asset whose path equals `path` byte for
  // byte, or nothing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every asset, decompressed, with its path.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> iterate() const;
  // Content-security hashes for a page: the global ones, then the page's.
  std::vector<std::string> csp_hashes(std::string_view page) const;

  const EmbeddedAssetTable& table() const { return table_; }

 private:
  EmbeddedAssetTable table_;
};

// Decompresses one Brotli stream; nothing when it is not a valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace platform
