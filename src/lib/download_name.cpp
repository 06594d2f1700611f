#include "src/lib/download_name.hpp"

#include <algorithm>
#include <optional>

#include "platform/url/utf8.hpp"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// An extension kept whole when a name must be cut; a longer one is cut
// with the stem, as text that names no file type.
constexpr std::size_t kMaxExtensionBytes = 32;
// The least room a name is given: an extension, a number and some stem.
constexpr std::size_t kMinLimit = kMaxExtensionBytes + 16;

// The last component of a path when it is an ordinary name, as text.
std::optional<std::string> file_name_of(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return platform::url::repair_utf8(name.string());
}

// `text` cut to at most `limit` bytes at a character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

std::string download_name(const fs::path& proposed, const platform::url::Url& url) {
  if (auto name = file_name_of(proposed); name && !name->empty()) return *name;
  if (!url.has_opaque_path()) {
    std::string_view path = url.path();
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty()) return std::string(last);
  }
  return "download";
}

NameParts split_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), "." + std::string(name.substr(dot + 1))};
}

std::string candidate_name(std::string_view name, int n, std::size_t limit) {
  limit = std::max(limit, kMinLimit);
  if (n == 1 && name.size() <= limit) return std::string(name);
  NameParts parts = split_name(name);
  std::string number = n == 1 ? "" : " (" + std::to_string(n) + ")";
  if (parts.stem.size() + number.size() + parts.extension.size() <= limit)
    return parts.stem + number + parts.extension;
  // Too long: the stem loses its end. An extension too long to be a file
  // type's (its dot excluded) is cut with it.
  if (parts.extension.size() > kMaxExtensionBytes + 1) parts = {std::string(name), ""};
  std::string tail = number + parts.extension;
  return cut_utf8(parts.stem, limit - tail.size()) + tail;
}

}  // namespace quillmere
