/*
 * Mints a signed JWT that grants pull access to one repository, with the issuer's certificate
 * carried in its header. The header and claims are encoded first, the key signs that exact text,
 * and the signature is converted from OpenSSL's DER form to the fixed-size form JWTs use. Each
 * OpenSSL step can fail on a bad key or certificate, and the first failure is returned as text.
 * OpenSSL objects are held by owning handles, so early returns free them.
 */
#include "testing/registry_token.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json.h"
#include "sim_support.h"
#include "simulator/openssl_handles.h"

namespace velkor::testing {
namespace {

using simulator::Bio;
using simulator::Cert;
using simulator::Key;

// Stateless deleters that let unique_ptr release OpenSSL objects through their own free functions.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// ES256 signatures are the two 32-byte halves r and s, not the DER structure OpenSSL writes.
constexpr int kHalf = 32;

Bio read_bio(std::string_view pem) {
  // The BIO reads the caller's memory without copying it, so pem must outlive the returned handle.
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The certificate's DER in standard base64, as `x5c` holds it.
std::expected<std::string, std::string> x5c_entry(std::string_view pem) {
  auto bio = read_bio(pem);
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return std::unexpected(std::string("the registry token certificate is not PEM"));
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509() allocates the buffer itself, which is why it is released with
  // OPENSSL_free() after encoding.
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) return std::unexpected(std::string("cannot encode the registry token certificate"));
  std::string encoded = common::encode_base64(common::ByteView(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return encoded;
}

std::expected<std::vector<std::uint8_t>, std::string> sign_es256(std::string_view key_pem,
                                                                 std::string_view input) {
  auto bio = read_bio(key_pem);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(std::string("the registry token key is not PEM"));
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  std::size_t size = 0;
  // The first EVP_DigestSign() call has no output buffer and only reports the largest size the
  // signature can have.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return std::unexpected(std::string("cannot sign the registry token"));
  }
  std::vector<unsigned char> der(size);
  if (EVP_DigestSign(context.get(), der.data(), &size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return std::unexpected(std::string("cannot sign the registry token"));
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<ECDSA_SIG, SignatureFree> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)));
  if (!signature) return std::unexpected(std::string("cannot read the registry token signature"));
  std::vector<std::uint8_t> raw(2 * kHalf);
  // Pads each number with leading zeros to 32 bytes, so a 31-byte r gets one zero byte and s still
  // starts at offset 32. A number too large for 32 bytes, as a key on a bigger curve can produce,
  // makes the call fail.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), kHalf) != kHalf ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + kHalf, kHalf) != kHalf) {
    return std::unexpected(std::string("the registry token signature is not ES256"));
  }
  return raw;
}

std::string base64url_json(const nlohmann::ordered_json& value) {
  return common::encode_base64url(common::as_bytes(common::to_compact_json(value)));
}

}  // namespace

// The certificate and key in issuer are expected to belong together; nothing here compares them.
// The returned expiry keeps the clock's full precision, while the exp claim is cut to whole
// seconds.
std::expected<RegistryToken, std::string> mint_registry_token(const RegistryTokenIssuer& issuer,
                                                              std::string_view subject,
                                                              std::string_view repository,
                                                              std::chrono::system_clock::time_point now) {
  auto certificate = x5c_entry(issuer.certificate_pem);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  const auto seconds = [](std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  };
  const auto expires = now + issuer.lifetime;
  nlohmann::ordered_json header;
  header["typ"] = "JWT";
  header["alg"] = "ES256";
  // x5c is a list even for a single certificate, so the one entry is wrapped in an array.
  header["x5c"] = nlohmann::ordered_json::array({*certificate});
  nlohmann::ordered_json access;
  access["type"] = "repository";
  access["name"] = repository;
  access["actions"] = nlohmann::ordered_json::array({"pull"});
  nlohmann::ordered_json claims;
  claims["iss"] = issuer.issuer;
  claims["sub"] = subject;
  claims["aud"] = issuer.service;
  claims["exp"] = seconds(expires);
  claims["nbf"] = seconds(now);
  claims["iat"] = seconds(now);
  // A fresh random id makes tokens differ even when minted for the same subject within the same
  // second.
  claims["jti"] = sim_support::random_hex(16);
  claims["access"] = nlohmann::ordered_json::array({access});
  // The signature covers these exact characters, so the same string is reused in the token;
  // serializing the JSON again could break the match.
  const std::string signed_part = base64url_json(header) + "." + base64url_json(claims);
  auto signature = sign_es256(issuer.key_pem, signed_part);
  if (!signature) return std::unexpected(std::move(signature.error()));
  return RegistryToken{signed_part + "." + common::encode_base64url(*signature), expires};
}

}  // namespace velkor::testing
