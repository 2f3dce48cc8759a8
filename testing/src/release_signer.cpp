/*
 * Signs test releases by running the minisign program. Creating a signer generates a key pair in
 * its directory and keeps the public key file in base64; signing writes the bytes to a new file
 * there, runs minisign on it and returns the signature file in base64. Both go through one helper
 * that turns a failed start, a timeout or a non-zero exit into an error carrying minisign's log.
 */
#include "testing/release_signer.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "testing/process.h"

namespace velkor::testing {

namespace {

// The timeout message in run_minisign spells out these 30 seconds, so change both together.
constexpr auto kMinisignTimeout = std::chrono::seconds(30);

std::expected<void, std::string> run_minisign(const std::filesystem::path& dir,
                                              std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "minisign");
  ProcessOptions options;
  options.argv = std::move(arguments);
  options.log_file = dir / "minisign.log";
  options.stdin_text = "";
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected("cannot start minisign: " + child.error());
  const auto status = child->wait_for_exit(kMinisignTimeout);
  if (!status || status->code != 0) {
    const std::string outcome = status ? status->describe() : "no exit within 30 s";
    // After a timeout the process is still running, so it is stopped before its log is read.
    child->stop();
    return std::unexpected("minisign failed (" + outcome + "): " + child->read_log());
  }
  return {};
}

std::expected<std::string, std::string> read_signer_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<ReleaseSigner, std::string> ReleaseSigner::create(const std::filesystem::path& dir) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) return std::unexpected("cannot create " + dir.string() + ": " + made.message());
  const auto public_key = dir / "release.pub";
  // -W creates the key without a password, so neither this run nor later signing has to ask for
  // one. minisign refuses to overwrite an existing secret key, so the directory must not already
  // hold one.
  if (auto made_keys =
          run_minisign(dir, {"-G", "-W", "-p", public_key.string(), "-s", (dir / "release.key").string()});
      !made_keys) {
    return std::unexpected(std::move(made_keys.error()));
  }
  auto document = read_signer_file(public_key);
  if (!document) return std::unexpected(std::move(document.error()));
  // The whole file is encoded, its comment line included, not just the key line.
  return ReleaseSigner(dir, common::encode_base64(common::as_bytes(*document)));
}

std::expected<std::string, std::string> ReleaseSigner::sign(std::string_view bytes,
                                                            const SignOptions& options) {
  // The counter gives each call its own pair of files, starting with signed-1 and
  // signed-1.minisig.
  const auto file = dir_ / ("signed-" + std::to_string(++signed_files_));
  const auto signature = std::filesystem::path(file.string() + ".minisig");
  {
    // The inner scope closes the stream, so all bytes are flushed before minisign opens the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::unexpected("cannot write " + file.string());
  }
  std::vector<std::string> arguments{
      "-S", "-s", (dir_ / "release.key").string(), "-m", file.string(), "-x", signature.string()};
  if (options.legacy) arguments.push_back("-l");
  // Without this option minisign writes a default trusted comment of its own.
  if (options.trusted_comment) {
    arguments.push_back("-t");
    arguments.push_back(*options.trusted_comment);
  }
  if (auto signed_file = run_minisign(dir_, std::move(arguments)); !signed_file) {
    return std::unexpected(std::move(signed_file.error()));
  }
  auto document = read_signer_file(signature);
  if (!document) return std::unexpected(std::move(document.error()));
  return common::encode_base64(common::as_bytes(*document));
}

}  // namespace velkor::testing
