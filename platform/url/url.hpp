// A parsed URL as the WHATWG URL Standard defines it, and the operations the
// program needs on it: parse (with an optional base), join, origin, default
// ports, query and fragment setters, and application/x-www-form-urlencoded
// pairs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

// Why a parse failed: the URL Standard's name of the validation error that
// made the parser return failure (for example "port-out-of-range").
struct ParseError {
  std::string_view name;
};

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

class Url;

// A URL's origin: a (scheme, host, port) tuple, or an opaque origin that
// equals nothing but itself.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;                   // serialized host (IPv6 in brackets)
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default

  // "null" for an opaque origin, else scheme "://" host [":" port].
  std::string serialize() const;
  // Tuple origins compare by scheme, host and port; an opaque origin is
  // never equal to another origin value.
  friend bool same_origin(const Origin& a, const Origin& b);
};

class Url {
 public:
  // Lower-case scheme, without the trailing ':'.
  std::string_view scheme() const { return scheme_; }
  // Percent-encoded user information (empty when there is none).
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The serialized host (a domain, dotted IPv4, "[...]" IPv6, an opaque host
  // kept as written, or the empty host); nothing when the URL has no host.
  bool has_host() const { return host_kind_.has_value(); }
  std::optional<std::string_view> host() const;
  std::optional<HostKind> host_kind() const { return host_kind_; }

  // The port, absent when it is the scheme's default or not given.
  std::optional<std::uint16_t> port() const { return port_; }

  // An opaque path ("mailto:x" has the opaque path "x") or a list of
  // segments serialized with a leading '/' each.
  bool has_opaque_path() const { return opaque_path_; }
  std::string_view path() const { return path_; }

  // Query and fragment without their '?' / '#'; nothing when absent (an
  // empty query "?" is present and empty).
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // The whole serialization.
  const std::string& href() const { return href_; }
  // The serialization without the fragment.
  std::string_view href_without_fragment() const;

  bool is_special() const;
  Origin origin() const;

  // Replace (or, with nothing, remove) the query or fragment; the text is
  // percent-encoded with the standard's sets first.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Append one name/value pair to the query in
  // application/x-www-form-urlencoded form, after any pairs already there.
  void append_query_pair(std::string_view name, std::string_view value);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Parser;
  void rebuild_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<HostKind> host_kind_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string path_;
  std::string query_;
  bool has_query_ = false;
  std::string fragment_;
  bool has_fragment_ = false;
  std::string href_;
  std::size_t fragment_start_ = 0;  // index of '#' in href_, or href_.size()
};

using ParseResult = std::expected<Url, ParseError>;

// Tuple origins compare by scheme, host and port; an opaque origin is never
// equal to another origin value.
bool same_origin(const Origin& a, const Origin& b);

// The basic URL parser: input with an optional base URL.
ParseResult parse(std::string_view input, const Url* base = nullptr);
// Parse a base text first, then the input against it.
ParseResult parse(std::string_view input, std::string_view base);
// Resolve a relative reference against a base URL (same as parse with base).
inline ParseResult join(const Url& base, std::string_view reference) {
  return parse(reference, &base);
}

// Default port of a scheme: 80 for http and ws, 443 for https and wss, 21
// for ftp, nothing for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// Whether the scheme is one of the standard's special schemes.
bool is_special_scheme(std::string_view scheme);

// application/x-www-form-urlencoded: parse a query into ordered pairs ('+'
// becomes a space, percent escapes are decoded, invalid UTF-8 becomes
// U+FFFD), and serialize pairs.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_form_urlencoded(std::string_view query);
std::string serialize_form_urlencoded(const QueryPairs& pairs);

}  // namespace platform::url
