// Remote URL patterns. A pattern is normalised by the URL parser itself (with
// a wildcard host swapped for a stand-in first), so its scheme, host, port
// and path are compared in exactly the form page addresses arrive in.
#include "platform/core/acl/url_pattern.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/url/ascii.hpp"

namespace platform::acl {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Stand-in host for a pattern written with the host "*"; only its port and
// path are kept from the parse.
constexpr std::string_view kAnyHostStandIn = "any-host.invalid";

// A scheme is a letter followed by letters, digits, '+', '-' or '.'; empty text fails.
bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  if (!ascii::is_alpha(s.front())) return false;
  for (char c : s) {
    if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// '*' matches any run of characters, '/' included; everything else is
// literal. Pieces between stars are taken leftmost-first, which is enough
// when the stars are the only wildcard.
bool path_matches(std::string_view pattern, std::string_view path) {
  std::size_t star = pattern.find('*');
  if (star == kNone) return pattern == path;
  std::string_view head = pattern.substr(0, star);
  if (!path.starts_with(head)) return false;
  path.remove_prefix(head.size());
  pattern.remove_prefix(star + 1);
  std::size_t last = pattern.rfind('*');
  std::string_view tail = last == kNone ? pattern : pattern.substr(last + 1);
  // Head and tail are cut off before the middle is searched, so no middle piece can reuse their
  // characters: "ab*ba" does not match "aba".
  if (!path.ends_with(tail)) return false;
  path.remove_suffix(tail.size());
  if (last == kNone) return true;
  std::string_view middle = pattern.substr(0, last);
  while (!middle.empty()) {
    std::size_t next = middle.find('*');
    std::string_view piece = middle.substr(0, next);
    // Adjacent stars give empty pieces, which are skipped.
    if (!piece.empty()) {
      std::size_t at = path.find(piece);
      if (at == kNone) return false;
      path.remove_prefix(at + piece.size());
    }
    if (next == kNone) break;
    middle.remove_prefix(next + 1);
  }
  return true;
}

}  // namespace

Result<UrlPattern> UrlPattern::compile(std::string_view source) {
  auto error = [&](std::string_view why) {
    return fail("invalid URL pattern \"" + std::string(source) + "\": " + std::string(why));
  };
  // The host has to be cut out of the raw text before parsing, so the scheme and "://" are located
  // by hand first.
  std::size_t separator = source.find("://");
  if (separator == kNone) return error("expected scheme \"://\" host");
  std::string_view scheme = source.substr(0, separator);
  if (!is_scheme(scheme)) return error("bad scheme");

  std::size_t host_begin = separator + 3;
  std::size_t authority_end = source.find_first_of("/?#\\", host_begin);
  if (authority_end == kNone) authority_end = source.size();
  std::string_view authority = source.substr(host_begin, authority_end - host_begin);
  // '@' is refused before parsing so that credentials can never shift where the host is read from;
  // the parsed URL is checked for credentials again below.
  if (authority.find('@') != kNone) return error("user information is not allowed");

  std::size_t host_length;
  // A bracketed host runs through its ']', so the colons inside it are not taken as the port
  // separator: "[::1]:8080" gives host "[::1]".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == kNone) return error("unclosed '[' in host");
    host_length = close + 1;
  } else {
    host_length = authority.find(':');
    if (host_length == kNone) host_length = authority.size();
  }
  std::string_view host = authority.substr(0, host_length);
  if (host.empty()) return error("missing host");

  UrlPattern pattern;
  std::string_view host_to_parse = host;
  // Only the host text is replaced; scheme, port and path reach the parser exactly as written, and
  // for "*" the parsed host is discarded below.
  if (host == "*") {
    pattern.any_host_ = true;
    host_to_parse = kAnyHostStandIn;
  } else if (host.starts_with("*.")) {
    pattern.any_subdomain_ = true;
    host_to_parse = host.substr(2);
    // Rejects "*." with nothing after it, and "*..com".
    if (host_to_parse.empty() || host_to_parse.starts_with('.')) {
      return error("\"*.\" needs a domain after it");
    }
  }
  if (host_to_parse.find('*') != kNone) {
    return error("'*' is allowed only as the whole host or as its first label \"*.\"");
  }

  std::string normal;
  normal.reserve(source.size() + kAnyHostStandIn.size());
  normal.append(source.substr(0, host_begin));
  normal.append(host_to_parse);
  normal.append(source.substr(host_begin + host_length));
  auto parsed = url::parse(normal);
  if (!parsed) return error(parsed.error().name);
  if (!parsed->has_host() || parsed->host()->empty()) return error("missing host");
  if (parsed->has_opaque_path()) return error("expected a path after the host");
  if (parsed->has_credentials()) return error("user information is not allowed");
  if (parsed->query() || parsed->fragment()) {
    return error("query and fragment cannot be constrained");
  }
  // After parsing, the suffix must still be a domain or opaque host: "*.10.0.0.1" parses as an IP
  // address and is refused.
  if (pattern.any_subdomain_ && ((parsed->host_kind() != url::HostKind::domain &&
                                  parsed->host_kind() != url::HostKind::opaque) ||
                                 parsed->host()->starts_with('.'))) {
    return error("\"*.\" needs a domain after it");
  }

  pattern.source_ = std::string(source);
  pattern.scheme_ = std::string(parsed->scheme());
  // host_ stays empty for "*"; matches then only requires the page to have some host.
  if (!pattern.any_host_) pattern.host_ = std::string(*parsed->host());
  pattern.port_ = parsed->port();
  pattern.path_glob_ = std::string(parsed->path());
  return pattern;
}

bool UrlPattern::matches(const url::Url& page) const {
  // Scheme and port must be equal; an absent port matches only a page whose port is also absent.
  if (page.scheme() != scheme_) return false;
  if (page.port() != port_) return false;
  std::optional<std::string_view> host = page.host();
  if (!host) return false;
  // Example with suffix "example.com": "a.example.com" matches; "example.com" itself is too short;
  // in "badexample.com" the byte before the suffix is 'd', not '.'.
  if (any_subdomain_) {
    // A proper sub-domain: at least one label, then ".", then the suffix.
    if (host->size() < host_.size() + 2 || !host->ends_with(host_) ||
        (*host)[host->size() - host_.size() - 1] != '.') {
      return false;
    }
  } else if (!any_host_ && *host != host_) {
    return false;
  }
  return path_matches(path_glob_, page.path());
}

}  // namespace platform::acl
