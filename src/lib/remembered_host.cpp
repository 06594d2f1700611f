/*
 * Picks the start address from last_host.txt and keeps that file current as pages finish loading.
 * choose_start_url reads at most kLastHostMaxBytes, trims Unicode white space and keeps only the
 * root of an internal http(s) address, else the base URL. When that origin differs from the base,
 * setup hands the flag to the page-load hook. On the first finished load, the hook injects
 * probe_script once, so a host whose /api/config answers 404 sends the window back to the base
 * URL. Later internal http(s) loads outside the unremembered prefixes write their origin.
 */
#include "src/lib/remembered_host.hpp"

#include "platform/core/files.hpp"
#include "platform/core/json.hpp"

namespace quillmere {

namespace {

// Decodes the UTF-8 sequence at `i` (the text is valid UTF-8).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The lead byte sets the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
  // four; each continuation byte adds its low six bits.
  if (b(0) < 0x80) return length = 1, b(0);
  if (b(0) < 0xE0) return length = 2, ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (b(0) < 0xF0) return length = 3, ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  length = 4;
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool remembered_path(std::string_view path) {
  // A plain prefix test, so "/logins" matches "/login" as well.
  for (auto prefix : unremembered_path_prefixes)
    if (path.starts_with(prefix)) return false;
  return true;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // Find the last non-space code point by walking forward from `begin`.
  std::size_t last_end = begin;
  // For " ab" followed by U+3000 (three bytes), begin is 1 and last_end ends at 3, giving "ab";
  // all-space text leaves last_end at begin and yields "".
  for (std::size_t i = begin; i < end;) {
    std::size_t len;
    char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_white_space(c)) last_end = i;
  }
  return std::string(text.substr(begin, last_end - begin));
}

std::optional<std::filesystem::path> last_host_path(const platform::App& app) {
  auto folder = app.path().app_data_dir();
  // Without an application-data folder nothing is remembered: the start falls back to the base URL
  // and page loads write nothing.
  if (!folder) return std::nullopt;
  return *folder / "last_host.txt";
}

StartChoice choose_start_url(const platform::App& app, const Url& base) {
  auto start = [&]() -> Url {
    auto path = last_host_path(app);
    if (!path) return base;
    auto text = platform::read_text_file(*path, kLastHostMaxBytes);
    if (!text) return base;
    auto remembered = platform::url::parse(trim_white_space(*text));
    if (!remembered || !is_internal(*remembered, base)) return base;
    if (remembered->scheme() != "http" && remembered->scheme() != "https") return base;
    // Resolving "/" against the remembered address keeps only its origin's root, dropping its path
    // and query.
    auto root = platform::url::join(*remembered, "/");
    if (!root) return base;
    return std::move(*root);
  }();
  bool differs = !platform::url::same_origin(start.origin(), base.origin());
  return StartChoice{std::move(start), differs};
}

std::string probe_script(const Url& base) {
  return "fetch('/api/"
         "config',{credentials:'include'}).then(r=>{if(r.status===404)location.replace(" +
         platform::Json(base.href()).dump() + ")}).catch(()=>{})";
}

void page_load_handler(const PageLoadEnv& env, platform::WebView& webview, const Url& url,
                       platform::PageLoadEvent event) {
  if (event == platform::PageLoadEvent::started) return;
  // exchange(false) clears the shared flag, so the probe is injected on one finished load only,
  // however many follow.
  if (env.remembered_differs->exchange(false)) (void)webview.eval(probe_script(env.app_url));

  if (!is_internal(url, env.app_url)) return;
  if (url.scheme() != "http" && url.scheme() != "https") return;
  if (!remembered_path(url.path())) return;
  std::string value = url.origin().serialize();
  auto path = last_host_path(env.app);
  if (!path) return;
  // Skips the write when the file already holds this origin, so repeated loads on one host do not
  // touch the disk.
  if (auto current = platform::read_text_file(*path, kLastHostMaxBytes);
      current && *current == value)
    return;
  // Remembering is best effort: without it the next start opens the
  // built-in address.
  (void)platform::create_private_dir(path->parent_path());
  (void)write_last_host(std::move(*path), std::move(value));
}

platform::Result<> write_last_host(std::filesystem::path path, std::string origin) {
  return platform::write_file(path, origin);
}

}  // namespace quillmere
