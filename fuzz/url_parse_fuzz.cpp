// libFuzzer target for the URL parser: any bytes, with and without a base,
// must give a URL or a failure, and a parsed URL's serialization must parse
// back to itself. Domain to ASCII of valid UTF-8 must give a failure or an
// ASCII domain that maps to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/idna.hpp"
#include "platform/url/url.hpp"
#include "platform/url/utf8.hpp"

using platform::url::parse;

namespace {

void check_round_trip(const platform::url::ParseResult& u) {
  if (!u) return;
  auto again = parse(u->href());
  if (!again || again->href() != u->href()) std::abort();
  (void)u->origin().serialize();
  if (auto q = u->query()) (void)platform::url::parse_form_urlencoded(*q);
}

void check_domain(std::string_view input) {
  if (!platform::url::is_valid_utf8(input)) return;
  auto ascii = platform::url::domain_to_ascii(input);
  if (!ascii) return;
  for (char c : *ascii)
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  auto again = platform::url::domain_to_ascii(*ascii);
  if (!again || *again != *ascii) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip(parse(input));
  check_domain(input);

  // Split the input at the first 0x01 into a base and a relative part.
  auto split = input.find('\x01');
  if (split != std::string_view::npos) {
    auto base = parse(input.substr(0, split));
    if (base) check_round_trip(parse(input.substr(split + 1), &*base));
  } else {
    static const auto fixed_base = parse("https://user:pw@app.example.com:8443/a/b/c?q#f");
    static const auto file_base = parse("file:///C:/dir/file");
    check_round_trip(parse(input, &*fixed_base));
    check_round_trip(parse(input, &*file_base));
  }
  return 0;
}
