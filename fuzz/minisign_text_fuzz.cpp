// libFuzzer target for the minisign key and signature texts: any text (and
// the base64 of any text, to reach the line parsing) must decode or fail,
// and a decoded signature must be checked against a key without fault.
// The input is split at the first 0x01 into the text and a version.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

#include "platform/plugins/update/minisign.hpp"

namespace update = platform::plugins::update;

namespace {

std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void exercise(std::string_view text, std::string_view version) {
  auto key = update::decode_public_key(text);
  auto signature = update::decode_signature(text);
  if (signature) {
    update::PublicKey some_key;
    if (key) some_key = *key;
    some_key.key_id = signature->key_id;
    const unsigned char payload[] = {'q'};
    (void)update::verify(some_key, *signature, std::span(payload));
    (void)update::check_signed_version(signature->trusted_comment, version);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view version;
  if (auto split = input.find('\x01'); split != std::string_view::npos) {
    version = input.substr(split + 1);
    input = input.substr(0, split);
  }
  exercise(input, version);
  exercise(base64(input), version);
  (void)update::signed_version(input);
  (void)update::check_signed_version(input, version);
  return 0;
}
