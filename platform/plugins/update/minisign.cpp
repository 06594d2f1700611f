/*
 * Decodes minisign public keys and signatures and checks a package against them with libsodium.
 * Both inputs arrive as base64 of the whole minisign file; that text is split into lines, and the
 * key or signature line is decoded again and taken apart by fixed offsets: a two-byte algorithm
 * tag, an eight-byte key id, then the key or signature. verify checks the key ids, the signature
 * over the data (or over its BLAKE2b-512 digest) and the global signature over signature plus
 * trusted comment. verify_package runs these steps in order and finally compares the signed
 * version with the manifest's.
 */
#include "platform/plugins/update/minisign.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/core/semver.hpp"
#include "platform/plugins/update/libraries.hpp"
#include "platform/plugins/update/manifest.hpp"

namespace platform::plugins::update {
namespace {

// Strict standard base64 with "=" padding; nothing else is allowed.
std::optional<std::vector<unsigned char>> base64_decode(const SodiumLibrary& sodium,
                                                        std::string_view text) {
  // Every four base64 characters give at most three bytes; the three extra bytes are slack for a
  // trailing partial group.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With no characters to ignore, any stray character stops decoding early, and the `end` test
  // then rejects the text.
  if (sodium.base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a small text file; a final line feed ends the last line and a
// carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A file ending in "a\nb\n" gives two lines; a trailing blank line would give an empty third
    // one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view as_text(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Versions that both parse as semantic versions are compared field by field, so "v1.2.3" matches
// "1.2.3"; otherwise only identical text matches.
bool same_version(std::string_view signed_text, std::string_view manifest_text) {
  auto a = SemVer::parse(strip_v(signed_text));
  auto b = SemVer::parse(strip_v(manifest_text));
  if (!a || !b) return signed_text == manifest_text;
  return a->major == b->major && a->minor == b->minor && a->patch == b->patch && a->pre == b->pre &&
         a->build == b->build;
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view text) {
  auto sodium = sodium_library();
  if (!sodium) return std::unexpected(sodium.error());
  auto file = base64_decode(**sodium, text);
  if (!file) return fail("the update public key is not base64");
  auto lines = lines_of(as_text(*file));
  // The first line is the untrusted comment and is never read.
  if (lines.size() != 2) return fail("the update public key is not a minisign public key");
  auto raw = base64_decode(**sodium, lines[1]);
  // 42 bytes: the two-byte tag, the eight-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("the update public key is not a minisign Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  auto sodium = sodium_library();
  if (!sodium) return std::unexpected(sodium.error());
  auto file = base64_decode(**sodium, text);
  if (!file) return fail("the update signature is not base64");
  auto lines = lines_of(as_text(*file));
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted))
    return fail("the update signature is not a minisign signature");
  auto raw = base64_decode(**sodium, lines[1]);
  // 74 bytes: the two-byte tag, the eight-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail("the update signature is not a minisign Ed25519 signature");
  auto global = base64_decode(**sodium, lines[3]);
  if (!global || global->size() != 64)
    return fail("the update signature's global signature is malformed");
  Signature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<> verify(const PublicKey& key, const Signature& signature,
                std::span<const unsigned char> data) {
  auto loaded = sodium_library();
  if (!loaded) return std::unexpected(loaded.error());
  const SodiumLibrary& sodium = **loaded;
  // Compared before any cryptography, so a wrong key gives its own message.
  if (key.key_id != signature.key_id)
    return fail("the update was signed with another key than the configured one");
  int checked;
  // For prehashed signatures the signed message is the 64-byte BLAKE2b digest of the data with no
  // key, not the data itself.
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    sodium.generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    checked = sodium.sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                          key.key.data());
  } else {
    checked = sodium.sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                          key.key.data());
  }
  if (checked != 0) return fail("the update's signature does not match the package");
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // the comment cannot be swapped without failing here.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (sodium.sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail("the update signature's trusted comment is not signed by the key");
  return {};
}

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = trusted_comment;
  while (true) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    // Example: "timestamp:1\tversion:1.2.0" yields "1.2.0"; only a field that begins with
    // "version:" counts.
    if (field.starts_with(kField)) return field.substr(kField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

Result<> check_signed_version(std::string_view trusted_comment, std::string_view manifest_version) {
  auto version = signed_version(trusted_comment);
  if (version && !same_version(*version, manifest_version))
    return fail("the package was signed for version " + std::string(*version) + ", not " +
                std::string(manifest_version));
  return {};
}

// The version check comes last, so it only reads a trusted comment whose global signature has been
// verified.
Result<> verify_package(std::string_view pubkey, std::string_view signature,
                        std::span<const unsigned char> data, std::string_view manifest_version) {
  auto key = decode_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto sig = decode_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = verify(*key, *sig, data); !ok) return ok;
  return check_signed_version(sig->trusted_comment, manifest_version);
}

}  // namespace platform::plugins::update
