// Small text helpers of the stand-in web application: escaping for HTML and
// inline scripts, percent-encoding of query components and cookie values,
// cookie parsing, random tokens and the loopback check for listen addresses.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillmere::devserver {

// Text safe inside HTML element content and double-quoted attribute values.
std::string html_escape(std::string_view text);

// A JSON value's text that is safe inside an inline <script> element ("<"
// written as \u003c, so "</script>" cannot end the element).
std::string script_json(std::string_view json_text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// Percent-decodes; "+" stays "+"; a broken escape is kept as it stands.
std::string percent_decode(std::string_view text);

// The pairs of a Cookie header ("a=1; b=2"); a later pair of the same name wins.
std::map<std::string, std::string> parse_cookies(std::string_view header);

// A lower-case hexadecimal text of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

// Whether `address` is a loopback address the server may listen on:
// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_address(std::string_view address);

// The host of a Host header value without its port, in ASCII lower case
// ("App.Localhost:8080" -> "app.localhost", "[::1]:80" -> "[::1]").
std::string host_without_port(std::string_view host_header);

// ASCII lower case.
std::string lower(std::string_view text);

}  // namespace quillmere::devserver
