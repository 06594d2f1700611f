/*
 * Makes two P-256 keys, a self-signed authority certificate, and a server certificate that the
 * authority signs for the requested DNS and IP names, then writes all three as PEM files.
 * make_certificate and add_extension turn every OpenSSL failure into a null or false result, which
 * write_test_tls maps to error text naming the step that failed. The Free deleter behind the Key
 * and Cert aliases releases each OpenSSL object and file on every return path.
 */
#include "devserver/test_tls.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace quillmere::devserver {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing both issuer and subject lets the "hash" and "keyid:always" values be computed from
  // their keys, and the issuer must already carry a subject key identifier for the latter.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` with the common name `cn`, signed by `issuer_key`
// (itself when `issuer` is null), with the given extensions.
Cert make_certificate(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                      const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the 16-byte big-endian serial positive; a first byte of 0xF3
  // becomes 0x73.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, which extensions require; validity runs from one hour ago to
  // one day from now.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                        0) == 1;
  // A null issuer makes the certificate self-signed: its own subject becomes the issuer name and
  // is used in the extension context.
  X509* signer = issuer ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
  for (const auto& [nid, value] : extensions)
    ok = ok && add_extension(cert.get(), signer, nid, value);
  ok = ok && X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0;
  // Each step runs only while ok holds, so the first failure skips the rest and yields null.
  return ok ? std::move(cert) : nullptr;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, Free> file(std::fopen(path.c_str(), "wb"));
  if (!file) return false;
  // A certificate is written when one is given, otherwise the key, with no cipher and so
  // unencrypted.
  if (cert) return PEM_write_X509(file.get(), cert) == 1;
  return PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

std::expected<TestTlsFiles, std::string> write_test_tls(const std::filesystem::path& dir,
                                                        const TestTlsNames& names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return std::unexpected("cannot make the test keys");

  Cert ca = make_certificate(ca_key.get(), "Quillmere test authority", nullptr, ca_key.get(),
                             {{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected("cannot make the test authority's certificate");

  std::string alt;
  for (const auto& dns : names.dns) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : names.ip) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> extensions{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"}};
  // When both lists are empty, no subject-alt-name extension is added at all.
  if (!alt.empty()) extensions.emplace_back(NID_subject_alt_name, alt);
  Cert cert = make_certificate(key.get(), names.dns.empty() ? "localhost" : names.dns.front(),
                               ca.get(), ca_key.get(), extensions);
  if (!cert) return std::unexpected("cannot make the test server certificate");

  TestTlsFiles files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  if (!write_pem(files.ca_cert, ca.get(), nullptr) || !write_pem(files.cert, cert.get(), nullptr) ||
      !write_pem(files.key, nullptr, key.get()))
    return std::unexpected("cannot write the test TLS files into " + dir.string());
  // Restricts the key file to owner read and write; this overload throws filesystem_error on
  // failure instead of returning an error.
  std::filesystem::permissions(
      files.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return files;
}

}  // namespace quillmere::devserver
