// Throwaway TLS files for tests on loopback: a certificate authority and a
// server certificate it signed, both valid for one day, keys not encrypted.
// Clients trust the authority's file (never by turning checks off).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::devserver {

struct TestTlsFiles {
  std::filesystem::path ca_cert;  // the authority's certificate (PEM)
  std::filesystem::path cert;     // the server certificate (PEM)
  std::filesystem::path key;      // the server certificate's private key (PEM)
};

struct TestTlsNames {
  // A wildcard needs two labels after "*." to be honoured by clients.
  std::vector<std::string> dns{"localhost", "app.localhost", "*.app.localhost"};
  std::vector<std::string> ip{"127.0.0.1", "127.0.0.2", "::1"};
};

// Writes ca.pem, cert.pem and key.pem into `dir` (which must exist).
std::expected<TestTlsFiles, std::string> write_test_tls(const std::filesystem::path& dir,
                                                        const TestTlsNames& names = {});

}  // namespace quillmere::devserver
