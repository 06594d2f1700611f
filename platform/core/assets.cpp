/*
 * Decodes the program's embedded files on demand and gathers their content-security hashes. Each
 * lookup or listing runs the stored stream through brotli_decompress, which feeds it to the Brotli
 * decoder through a 16 KiB stack buffer. Nothing is cached, so every get() decodes the asset
 * again.
 */
#include "platform/core/assets.hpp"

#include <brotli/decode.h>

namespace platform {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::uint8_t chunk[16384];
  BrotliDecoderResult result;
  // The decoder is called again as long as it reports a full output buffer, and each pass appends
  // only the bytes it wrote, from chunk up to next_out.
  do {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A stream that stops before its end fails here, and so does one with bytes left over after its
  // end.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> Assets::get(std::string_view path) const {
  // The map's transparent comparator lets the string_view be looked up without building a
  // std::string.
  auto it = table_.assets.find(path);
  if (it == table_.assets.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Assets::iterate() const {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all;
  for (const auto& [path, stream] : table_.assets) {
    // An asset whose stream does not decode is left out rather than failing the whole listing.
    if (auto bytes = brotli_decompress(stream)) all.emplace_back(path, std::move(*bytes));
  }
  return all;
}

std::vector<std::string> Assets::csp_hashes(std::string_view page) const {
  // The global hashes are copied first, so a page's own hashes always come after them.
  std::vector<std::string> hashes = table_.global_hashes;
  if (auto it = table_.page_hashes.find(page); it != table_.page_hashes.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

}  // namespace platform
