// Minisign public keys and signatures (Ed25519 over the data, or over its
// BLAKE2b-512 digest), and the check of a package against them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // tag "ED": the signature covers BLAKE2b-512 of the data
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// `text` is base64 of the two-line public key file.
Result<PublicKey> decode_public_key(std::string_view text);
// `text` is base64 of the four-line signature file.
Result<Signature> decode_signature(std::string_view text);

// The key ids match, the signature covers `data` and the global signature
// covers the signature and its trusted comment.
Result<> verify(const PublicKey& key, const Signature& signature,
                std::span<const unsigned char> data);

// The trusted comment's first "version:" field (fields are separated by tabs)
// names the same version as `manifest_version`; a comment without such a
// field is accepted.
Result<> check_signed_version(std::string_view trusted_comment, std::string_view manifest_version);

// The rest of the trusted comment's first "version:" field, if it has one.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// All of the above: decode, verify, and check the signed version.
Result<> verify_package(std::string_view pubkey, std::string_view signature,
                        std::span<const unsigned char> data, std::string_view manifest_version);

}  // namespace platform::plugins::update
