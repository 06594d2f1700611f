/*
 * Implements the Url accessors, origins, default ports, and the query and fragment setters. Each
 * setter changes its component fields and then calls rebuild_href, which rewrites href_ and
 * fragment_start_ from those fields. This keeps href(), href_without_fragment() and operator== in
 * step with the parts.
 */
#include "platform/url/url.hpp"

#include "platform/url/percent_encoding.hpp"

namespace platform::url {

namespace {

// Removes these characters anywhere in the text, not only at its ends: "a\tb" becomes "ab".
void strip_tabs_and_newlines(std::string& s) {
  std::erase_if(s, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

// The comparison is exact, so "HTTP" gets nothing; schemes are stored lower-case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  // Ports compare as optionals, so an absent port and an explicit 443 differ; a default port is
  // stored as absent, which keeps this consistent.
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string_view> Url::host() const {
  // Presence goes by host_kind_, not by host_ being empty, so the empty host yields a present,
  // empty view.
  if (!host_kind_) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(fragment_);
}

std::string_view Url::href_without_fragment() const {
  // With no fragment, fragment_start_ equals href_.size(), so this is the whole href.
  return std::string_view(href_).substr(0, fragment_start_);
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of a blob: URL is that of the URL in its path, when that
    // is an http(s) URL.
    auto inner = parse(path_);
    // Parses the path with no base. Only an http(s) inner URL gives a tuple origin; a failed parse
    // or any other inner scheme gives an opaque origin.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return Origin{false, scheme_, host_, port_};
  }
  // file and every scheme not listed above get a default-constructed, opaque Origin.
  return Origin{};
}

void Url::set_query(std::optional<std::string_view> query) {
  // An empty but present view still sets the flag, so href ends with a bare "?".
  has_query_ = query.has_value();
  query_.clear();
  if (query) {
    std::string text(*query);
    strip_tabs_and_newlines(text);
    percent_encode_append(query_, text, is_special() ? EncodeSet::special_query : EncodeSet::query);
  }
  rebuild_href();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  has_fragment_ = fragment.has_value();
  fragment_.clear();
  if (fragment) {
    std::string text(*fragment);
    strip_tabs_and_newlines(text);
    percent_encode_append(fragment_, text, EncodeSet::fragment);
  }
  rebuild_href();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = serialize_form_urlencoded({{std::string(name), std::string(value)}});
  // An absent or empty query gets no '&', so the result is just "name=value".
  if (has_query_ && !query_.empty()) query_ += '&';
  query_ += pair;
  has_query_ = true;
  rebuild_href();
}

// Writes scheme ":" then, for a URL with a host, "//" userinfo host port, then path, "?" query and
// "#" fragment.
void Url::rebuild_href() {
  href_.clear();
  href_.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
                query_.size() + fragment_.size() + 16);
  href_ += scheme_;
  href_ += ':';
  if (host_kind_) {
    href_ += "//";
    // With an empty username and password "p", this writes "//:p@host".
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() >= 2 && path_[0] == '/' && path_[1] == '/') {
    // Keeps a path that begins with an empty segment from reading as an
    // authority.
    href_ += "/.";
  }
  href_ += path_;
  if (has_query_) {
    href_ += '?';
    href_ += query_;
  }
  // Recorded before '#' is appended, so href_without_fragment() drops the '#' too.
  fragment_start_ = href_.size();
  if (has_fragment_) {
    href_ += '#';
    href_ += fragment_;
  }
}

}  // namespace platform::url
