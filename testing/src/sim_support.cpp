/*
 * Builds JSON error answers, random identifiers and length-prefixed binary fields for the
 * simulator; a failed random draw shows up as an empty string, not as an error.
 */
#include "sim_support.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/crypto.h"

namespace velkor::testing::sim_support {

SimResponse error_answer(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = message;
  return SimResponse::json(status, body);
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto drawn = common::random_bytes(bytes);
  std::string out;
  if (!drawn) return out;
  // The high nibble goes first, so byte 0x3A becomes "3a" and 16 bytes give 32 characters.
  for (const auto b : *drawn) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string random_token() {
  auto drawn = common::random_bytes(32);
  return drawn ? common::encode_base64url(*drawn) : std::string();
}

void append_proof_field(std::string& out, std::string_view bytes) {
  // A 5-byte field is written as 00 00 00 05, then its bytes.
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  out.append(bytes);
}

}  // namespace velkor::testing::sim_support
