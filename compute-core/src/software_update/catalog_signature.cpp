/*
 * Checks a minisign signature over a block of bytes against a given public key. Key and signature
 * both arrive as base64 text wrapped around a minisign document, so each is decoded and then
 * parsed before the check itself; the first step that fails ends the work with its own error. The
 * updater passes the downloaded program as the bytes.
 */
#include <utility>

#include "client_core/update/release_catalog.h"
#include "common/base64.h"
#include "common/minisign.h"
#include "compute_core/software_update/update_install.h"

namespace velkor::compute_core {

std::expected<void, UpdateError> verify_catalog_signature(std::string_view public_key_text,
                                                          std::string_view bytes,
                                                          std::string_view signature_text) {
  auto key_document = client_core::decode_base64_text(public_key_text);
  if (!key_document) return std::unexpected(UpdateError{key_document.error().text(), {}});
  // The key is handled first, so a bad key is reported even when the signature is bad too.
  auto key = common::minisign::parse_public_key(*key_document);
  if (!key)
    return std::unexpected(UpdateError::because("pinned updater public key is invalid", key.error().text()));

  auto signature_document = client_core::decode_base64_text(signature_text);
  if (!signature_document) return std::unexpected(UpdateError{signature_document.error().text(), {}});
  auto signature = common::minisign::parse_signature(*signature_document);
  if (!signature) {
    return std::unexpected(
        UpdateError::because("catalog signature is not a minisign document", signature.error().text()));
  }

  if (auto verified = common::minisign::verify(*key, *signature, common::as_bytes(bytes)); !verified) {
    return std::unexpected(UpdateError{verified.error().text(), {}});
  }
  return {};
}

}  // namespace velkor::compute_core
