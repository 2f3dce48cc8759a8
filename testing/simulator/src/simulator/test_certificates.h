// Certificates for the simulator's HTTPS listener, made fresh at every start: a test certificate
// authority and a server certificate it issued for 127.0.0.1 and localhost. Clients trust the
// listener only when they are given the authority's certificate.
#pragma once

#include <expected>
#include <string>

namespace velkor::testing::simulator {

struct TestCertificates {
  std::string authority_pem;   // the authority's certificate
  std::string server_pem;      // the server's certificate
  std::string server_key_pem;  // the server's private key
};

// EC P-256 keys, SHA-256 signatures, valid from an hour ago for a day.
std::expected<TestCertificates, std::string> make_test_certificates();

}  // namespace velkor::testing::simulator
