/*
 * Builds a self-signed test authority and a server certificate signed with its key, and returns
 * both with the server's key as PEM text. issue fills in and signs one certificate, add_extension
 * supplies its extensions and to_pem writes the results. The authority must come first, because
 * the server certificate takes its issuer name, authority key identifier and signature from it.
 * The authority's private key is dropped on return, so nothing more can be issued under it.
 */
#include "simulator/test_certificates.h"

#include "simulator/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace velkor::testing::simulator {
namespace {

constexpr long kValidBefore = 60L * 60;      // an hour back, against clock skew
constexpr long kValidAfter = 24L * 60 * 60;  // a day: longer than any test run

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context lets values such as "hash" and "keyid:always" be worked out from the subject and
  // issuer certificates, so the subject's public key must already be set.
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding succeeded; -1
  // appends it.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself when null) and signed with
// `signer`; `extensions` are (nid, value) pairs in the configuration syntax.
Cert issue(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* signer,
           std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 is how X.509 encodes v3, which extensions need. The && chain stops at the first
  // failure, and ok then skips the later steps.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBefore) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidAfter) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1;
  // When self-issued, the certificate's own subject becomes its issuer name, so the CN has to be
  // set before this.
  X509* issuing = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(issuing)) == 1;
  for (const auto& [nid, value] : extensions) ok = ok && add_extension(cert.get(), issuing, nid, value);
  // The signature covers the fields and extensions, so it comes last; X509_sign returns the
  // signature's size, hence > 0 and not == 1.
  ok = ok && X509_sign(cert.get(), signer, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return cert;
}

template <class Write>
std::string to_pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  // The memory belongs to the BIO, so the text is copied out before bio goes out of scope.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates() {
  Key authority_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!authority_key || !server_key) return std::unexpected(std::string("cannot make the test TLS keys"));

  Cert authority = issue(authority_key.get(), "velkor test authority", 1, nullptr, authority_key.get(),
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"}});
  if (!authority) return std::unexpected(std::string("cannot make the test certificate authority"));
  // Clients check the host against the alternative names, so both the IP address and localhost are
  // listed there. Serial 2 keeps this certificate distinct from the authority's 1 under the same
  // issuer.
  Cert server = issue(server_key.get(), "127.0.0.1", 2, authority.get(), authority_key.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected(std::string("cannot make the test server certificate"));

  TestCertificates made;
  made.authority_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
  made.server_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  made.server_key_pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // to_pem reports failure as an empty string, so one test covers all three.
  if (made.authority_pem.empty() || made.server_pem.empty() || made.server_key_pem.empty())
    return std::unexpected(std::string("cannot write the test certificates"));
  return made;
}

}  // namespace velkor::testing::simulator
