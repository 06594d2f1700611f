#include "devserver/text.hpp"

#include <arpa/inet.h>

#include <random>

#include "platform/url/ascii.hpp"

namespace quillmere::devserver {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string script_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

namespace {

bool unreserved(unsigned char c) {
  return platform::ascii::is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Reading bytes as unsigned char keeps high bytes in range: a space gives "%20", and byte
      // 0xC3 gives "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after "%": "a%2Fb" gives "a/b", while a trailing "%4" or
    // "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = platform::ascii::hex_value(text[i + 1]),
          lo = platform::ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::map<std::string, std::string> parse_cookies(std::string_view header) {
  std::map<std::string, std::string> cookies;
  while (!header.empty()) {
    auto end = header.find(';');
    auto pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    auto eq = pair.find('=');
    // Pairs without "=" or with an empty name are skipped; the value keeps any later "=", so "a=1;
    // b=x=y; c" gives a=1 and b=x=y.
    if (eq == std::string_view::npos || eq == 0) continue;
    cookies[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
  }
  return cookies;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Only the low eight bits of each draw are used; 16 bytes give 32 characters, and 0 gives
    // empty text.
    auto b = static_cast<unsigned char>(device() & 0xff);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool is_loopback_address(std::string_view address) {
  if (address == "localhost") return true;
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string lower(std::string_view text) {
  return platform::ascii::to_lower(text);
}

std::string host_without_port(std::string_view host_header) {
  auto host = trim(host_header);
  // A bracketed IPv6 host keeps its brackets and drops whatever follows "]"; without a closing "]"
  // the whole trimmed value is returned.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) return lower(host.substr(0, close + 1));
    return lower(host);
  }
  // The last colon starts the port: "app.localhost:8080" gives "app.localhost".
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  return lower(host);
}

}  // namespace quillmere::devserver
