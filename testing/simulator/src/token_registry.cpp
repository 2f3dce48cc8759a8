/*
 * Runs a registry process on a loopback port, fills it with freshly built images and then makes it
 * demand tokens. start launches it once without token auth so that the seeds can be pushed without
 * a token, stops it, and launches it again with auth on the same port and storage. The scratch
 * directory holds the config, certificate bundle, log and stored blobs across both runs, and
 * damage_top_layer edits those blobs on disk. A failure partway through start drops the half-made
 * registry, whose destructor stops a running process.
 */
#include "testing/token_registry.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "sim_support.h"
#include "simulator/test_certificates.h"
#include "testing/docker_engine.h"
#include "testing/eventually.h"

namespace velkor::testing {
namespace {

constexpr const char* kRegistryConfigName = "config.yml";
constexpr const char* kBundleName = "root-bundle.pem";
constexpr const char* kRegistryLogName = "registry.log";
// Logs, manifests and layers of the small seed images.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

std::string config_text(const TokenRegistryOptions& options, const std::filesystem::path& dir,
                        std::uint16_t port, bool token_auth) {
  std::string config =
      "version: 0.1\n"
      "log:\n  level: info\n"
      "storage:\n  filesystem:\n    rootdirectory: " +
      (dir / "storage").string() +
      "\n"
      "http:\n  addr: 127.0.0.1:" +
      std::to_string(port) + "\n";
  if (token_auth) {
    config += "auth:\n  token:\n    realm: " + options.realm + "\n    service: " + options.service +
              "\n    issuer: " + options.issuer + "\n    rootcertbundle: " + (dir / kBundleName).string() +
              "\n";
  }
  return config;
}

// The seed's source with one more layer whose content no other image has.
std::expected<void, std::string> build_fresh_image(const RegistrySeed& seed,
                                                   const std::filesystem::path& context,
                                                   const std::string& target) {
  std::filesystem::create_directories(context);
  auto written = common::write_file_atomic(context / "Dockerfile",
                                           "FROM " + seed.source + "\nCOPY seed /etc/velkor-seed\n");
  // Each random byte gives two hex digits, so a layer_bytes of 1000 draws 500 bytes and writes
  // 1000 characters; an odd size comes out one shorter.
  if (written)
    written = common::write_file_atomic(context / "seed", sim_support::random_hex(seed.layer_bytes / 2));
  if (!written) return std::unexpected(written.error().text());
  const auto built = docker_cli({"build", "-q", "-t", target, context.string()});
  if (!built.ok()) return std::unexpected("cannot build " + target + ": " + built.output);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<TokenRegistry>, std::string> TokenRegistry::start(
    TokenRegistryOptions options) {
  if (docker_host().empty())
    return std::unexpected(std::string("the registry is seeded through DOCKER_HOST, which is unset"));
  std::unique_ptr<TokenRegistry> registry(new TokenRegistry());
  auto dir = ScratchDir::create("registry");
  if (!dir) return std::unexpected("cannot create a directory for the registry: " + dir.error());
  registry->dir_.emplace(std::move(*dir));
  // From here on a failure also honours keep_files_when, because the destructor reads it from
  // options_.
  registry->options_ = std::move(options);

  auto certificates = simulator::make_test_certificates();
  if (!certificates) return std::unexpected(certificates.error());
  // The registry is given only the authority's certificate; the token issuer gets the server key
  // and certificate, which chains up to it.
  if (auto written = common::write_file_atomic(*registry->dir_ / kBundleName, certificates->authority_pem);
      !written)
    return std::unexpected(written.error().text());
  registry->issuer_ = RegistryTokenIssuer{registry->options_.issuer, registry->options_.service,
                                          certificates->server_key_pem, certificates->server_pem};

  // The port is picked once because image references contain it and both launches must answer
  // there.
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  registry->port_ = *port;
  if (auto launched = registry->launch(false); !launched) return std::unexpected(launched.error());
  for (const auto& seed : registry->options_.seeds) {
    if (auto pushed = registry->push(seed); !pushed) return std::unexpected(pushed.error());
  }
  // The old process must end first, since the new one listens on the same port.
  registry->process_->stop();
  registry->process_.reset();
  if (auto launched = registry->launch(true); !launched) return std::unexpected(launched.error());
  return registry;
}

std::expected<void, std::string> TokenRegistry::launch(bool token_auth) {
  const auto config_path = *dir_ / kRegistryConfigName;
  if (auto written =
          common::write_file_atomic(config_path, config_text(options_, dir_->path(), port_, token_auth));
      !written) {
    return std::unexpected(written.error().text());
  }
  ProcessOptions process;
  process.argv = {options_.binary, "serve", config_path.string()};
  process.working_dir = dir_->path();
  process.log_file = *dir_ / kRegistryLogName;
  auto child = ChildProcess::start(process);
  if (!child) return std::unexpected("cannot start the registry: " + child.error());
  process_.emplace(std::move(*child));
  // A process that has exited ends the wait early instead of using up start_timeout, so ready
  // alone does not mean success and running() is asked again below.
  const bool ready = eventually(
      [&] { return !process_->running() || wait_for_tcp_port(port_, std::chrono::milliseconds{0}); },
      options_.start_timeout);
  if (ready && process_->running()) return {};
  // Stopping first yields the exit status and lets log() read what the process wrote up to its
  // end; the empty process_ leaves the destructor nothing to stop.
  const ExitStatus status = process_->stop();
  process_.reset();
  return std::unexpected("the registry did not come up on port " + std::to_string(port_) + " (" +
                         status.describe() + "); its log:\n" + log());
}

std::expected<void, std::string> TokenRegistry::push(const RegistrySeed& seed) {
  const std::string target = reference(seed.repository, seed.tag);
  auto built = build_fresh_image(seed, *dir_ / ("seed-" + sim_support::random_hex(4)), target);
  if (!built) return built;
  const auto pushed = docker_cli({"push", target});
  // The engine keeps no image of that name: a pull downloads the fresh layer again.
  const auto removed = docker_cli({"rmi", target});
  // Removal is tried even after a failed push, and the push error is the one reported when both
  // fail.
  if (!pushed.ok()) return std::unexpected("cannot push " + target + ": " + pushed.output);
  if (!removed.ok()) return std::unexpected("cannot remove " + target + " after its push: " + removed.output);
  return {};
}

// Follows the tag's link file to the manifest and from there to the last layer, then rewrites that
// blob under the same path. The path still names the old digest, so a client that checks the
// digest sees a mismatch. The registry is not restarted.
std::expected<void, std::string> TokenRegistry::damage_top_layer(const std::string& repository,
                                                                 const std::string& tag) {
  const auto root = *dir_ / "storage" / "docker" / "registry" / "v2";
  const auto blob = [&](std::string_view digest) {
    // "sha256:3f9a" becomes blobs/sha256/3f/3f9a/data, the first two digits naming a folder.
    // Without a colon, npos + 1 wraps to 0 and the whole text is kept.
    const auto hex = digest.substr(digest.find(':') + 1);
    return root / "blobs" / "sha256" / std::string(hex.substr(0, 2)) / std::string(hex) / "data";
  };
  const auto read = [](const std::filesystem::path& path) {
    return common::read_bounded_regular_file(path, kMaxFileBytes);
  };
  auto link = read(root / "repositories" / repository / "_manifests" / "tags" / tag / "current" / "link");
  if (!link) return std::unexpected(link.error().message);
  auto manifest = read(blob(trimmed(*link)));
  if (!manifest) return std::unexpected(manifest.error().message);
  // With exceptions off, bad JSON gives a discarded value, which fails is_object and ends in the
  // same error as a manifest without layers.
  const auto parsed = nlohmann::json::parse(*manifest, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("layers") || parsed["layers"].empty())
    return std::unexpected("the manifest of " + repository + ":" + tag + " lists no layers");
  // Layers are listed from the base up, so for a seeded image the last one is its own COPY layer
  // and the base layers stay intact.
  const auto layer = blob(parsed["layers"].back().value("digest", ""));
  auto bytes = read(layer);
  if (!bytes) return std::unexpected(bytes.error().message);
  // XOR with a nonzero constant changes every byte and keeps the length, so only the content is
  // wrong; a second call would restore it.
  for (char& byte : *bytes) byte = static_cast<char>(byte ^ 0x5a);
  if (auto written = common::write_file_atomic(layer, *bytes); !written)
    return std::unexpected(written.error().text());
  return {};
}

TokenRegistry::~TokenRegistry() {
  // The process is stopped before the log is read and the directory goes away, because it writes
  // into that directory while it runs.
  if (process_) process_->stop();
  if (dir_ && options_.keep_files_when && options_.keep_files_when()) {
    std::cerr << "registry log (" << (*dir_ / kRegistryLogName).string() << "):\n" << log() << std::endl;
    dir_->keep();
  }
}

std::string TokenRegistry::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string TokenRegistry::reference(const std::string& repository, const std::string& tag) const {
  return host() + "/" + repository + ":" + tag;
}

std::string TokenRegistry::log() const {
  auto text = common::read_bounded_regular_file(*dir_ / kRegistryLogName, kMaxFileBytes);
  return text ? *text : std::string();
}

}  // namespace velkor::testing
