#pragma once

// A minisign key pair made for one test by the real minisign tool (no password), and release
// signatures made with it: what a release server lists beside its program files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::testing {

struct SignOptions {
  bool legacy = false;  // sign the file itself rather than its BLAKE2b-512 digest
  std::optional<std::string> trusted_comment;
};

class ReleaseSigner {
 public:
  // Makes the key pair in `dir` (created when missing; the caller removes it).
  static std::expected<ReleaseSigner, std::string> create(const std::filesystem::path& dir);

  // The public-key document in standard base64: what an updater pins.
  const std::string& public_key_base64() const { return public_key_base64_; }

  // The signature document of `bytes` in standard base64.
  std::expected<std::string, std::string> sign(std::string_view bytes, const SignOptions& options = {});

 private:
  ReleaseSigner(std::filesystem::path dir, std::string public_key_base64)
      : dir_(std::move(dir)), public_key_base64_(std::move(public_key_base64)) {}

  std::filesystem::path dir_;
  std::string public_key_base64_;
  std::size_t signed_files_ = 0;
};

}  // namespace velkor::testing
