/*
 * Runs a real nats-server child process for tests, listening on a loopback port with its
 * configuration and log in a scratch directory. Starting means finding the binary, minting an
 * operator and two accounts if JWT mode is asked for, writing the configuration and then launching
 * the process until its port accepts connections. The account key stays in the object, so users
 * minted later are signed by an account the running server already knows. Client connections log
 * in with such a user through libnats callbacks that hand over the JWT and sign the server's
 * nonce. A restart reuses the port, configuration and keys on disk and in memory, so earlier URLs
 * and credentials still fit.
 */
#include "testing/nats_server.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "testing/eventually.h"

namespace velkor::testing {
namespace {

// Another process may take the free port between our probe and the server's bind: try a few ports.
constexpr int kStartAttempts = 3;
constexpr std::string_view kNatsConfigName = "nats-server.conf";
constexpr std::string_view kNatsLogName = "nats-server.log";

// Debian installs nats-server in /usr/sbin, which is not on every user's PATH.
std::expected<std::string, std::string> find_binary(const std::string& binary) {
  // A name with a slash is taken as a path and checked as it stands, with no search through PATH,
  // as a shell does.
  if (binary.find('/') != std::string::npos) {
    if (::access(binary.c_str(), X_OK) == 0) return binary;
    return std::unexpected("nats-server binary " + binary + " is missing or not executable");
  }
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so a binary found in PATH wins over the system directories. With PATH unset the
  // string begins with ':', and the empty first entry is skipped below.
  path += ":/usr/sbin:/usr/local/sbin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // POSIX reads an empty PATH entry as the current directory; skipping it keeps the result
    // independent of where the test runs.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + binary;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::unexpected(
      "the " + binary + " binary was not found in PATH or /usr/sbin: install the Debian package nats-server");
}

// A file that cannot be opened gives an empty string, not an error, so callers can put a log into
// a message without checking that it exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffered bytes, so a failed write shows in the stream state tested next.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// One connection attempt's credentials as the libnats callbacks see them.
struct NatsAttemptCredentials {
  // Only a reference: the credentials must outlive every connection attempt that uses this struct.
  const NatsUserCredentials& user;
  // libnats 3.4 sends no signature at all when its first byte is zero; such an attempt is retried.
  bool signature_began_with_zero = false;
};

natsStatus provide_nats_user_jwt(char** user_jwt, char** /*error_text*/, void* closure) {
  *user_jwt = ::strdup(static_cast<NatsAttemptCredentials*>(closure)->user.jwt.c_str());
  // libnats frees the returned string itself, hence the strdup copy instead of a pointer into the
  // credentials.
  return *user_jwt ? NATS_OK : NATS_NO_MEMORY;
}

// The client sends the raw 64-byte Ed25519 signature of the nonce; libnats encodes it as unpadded base64url.
natsStatus sign_nats_nonce(char** error_text, unsigned char** signature, int* length, const char* nonce,
                           void* closure) {
  auto& attempt = *static_cast<NatsAttemptCredentials*>(closure);
  auto signed_nonce = attempt.user.key.sign(common::as_bytes(nonce));
  if (!signed_nonce) {
    *error_text = ::strdup(signed_nonce.error().message().c_str());
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(std::malloc(signed_nonce->size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, signed_nonce->data(), signed_nonce->size());
  *length = static_cast<int>(signed_nonce->size());
  // Each signing overwrites the flag, so after a retry it describes that retry's signature and not
  // the first one.
  attempt.signature_began_with_zero = (*signed_nonce)[0] == 0;
  return NATS_OK;
}

NatsTestConnection own_nats_connection(natsConnection* connection) {
  return NatsTestConnection(connection, [](natsConnection* c) { natsConnection_Destroy(c); });
}

}  // namespace

std::expected<std::unique_ptr<NatsServer>, std::string> NatsServer::start(NatsServerOptions options) {
  auto binary = find_binary(options.binary);
  if (!binary) return std::unexpected(binary.error());

  // Created before anything can fail, so each later error return runs the destructor, which stops
  // a started process and still consults keep_files_when_.
  std::unique_ptr<NatsServer> server(new NatsServer());
  server->mode_ = options.mode;
  server->keep_files_when_ = options.keep_files_when;
  auto dir = ScratchDir::create("nats");
  if (!dir) return std::unexpected("cannot create a directory for nats-server: " + dir.error());
  server->dir_.emplace(std::move(*dir));

  std::string auth_config;
  if (options.mode == NatsAuthMode::kOperatorJwt) {
    auto operator_key = common::NKeyPair::create_operator();
    auto account_key = common::NKeyPair::create_account();
    auto system_key = common::NKeyPair::create_account();
    if (!operator_key || !account_key || !system_key)
      return std::unexpected(std::string("cannot create NKeys"));
    // The operator names a system account, signed like the served one, for the server's own traffic.
    auto operator_jwt = mint_operator_jwt(*operator_key, "velkor-test-operator", system_key->public_key());
    auto account_jwt = mint_account_jwt(*operator_key, account_key->public_key(), "velkor-test-account");
    auto system_jwt = mint_account_jwt(*operator_key, system_key->public_key(), "SYS");
    if (!operator_jwt) return std::unexpected(operator_jwt.error());
    if (!account_jwt) return std::unexpected(account_jwt.error());
    if (!system_jwt) return std::unexpected(system_jwt.error());
    // With the memory resolver the server knows only the accounts preloaded here, so the system
    // account needs its entry as well as the served one.
    auth_config = "operator: " + *operator_jwt + "\n" + "system_account: " + system_key->public_key() + "\n" +
                  "resolver: MEMORY\n" + "resolver_preload: {\n" + "  " + account_key->public_key() + ": " +
                  *account_jwt + "\n" + "  " + system_key->public_key() + ": " + *system_jwt + "\n}\n";
    // Moved only now, because the JWTs and the configuration text above still read from these
    // keys. The system key is dropped at the end of the block.
    server->operator_key_ = std::move(*operator_key);
    server->account_key_ = std::move(*account_key);
  }

  server->binary_ = *binary;
  server->start_timeout_ = options.start_timeout;
  const auto config_path = *server->dir_ / kNatsConfigName;
  std::string last_failure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Each attempt takes a new port and overwrites the configuration; the keys and JWTs in
    // auth_config stay the same.
    auto port = free_loopback_port();
    if (!port) return std::unexpected(port.error());
    const std::string config = "listen: \"127.0.0.1:" + std::to_string(*port) + "\"\n" + auth_config;
    if (auto written = write_file(config_path, config); !written) return std::unexpected(written.error());
    server->port_ = *port;
    auto launched = server->launch();
    if (launched) return server;
    last_failure = std::move(launched.error().text);
    if (launched.error().hung) break;  // a hung server is not a port clash
  }
  const auto log_path = *server->dir_ / kNatsLogName;
  // The log text goes into the message itself, since the directory may be gone once `server` is
  // destroyed on return.
  return std::unexpected(last_failure + "; its log (" + log_path.string() + "):\n" + read_file(log_path));
}

// Expects the configuration on disk to name port_. On failure process_ is left empty, and `hung`
// tells a process that was still silent at the deadline from one that exited.
std::expected<void, NatsServer::LaunchFailure> NatsServer::launch() {
  ProcessOptions process;
  process.argv = {binary_, "-c", (*dir_ / kNatsConfigName).string()};
  process.working_dir = dir_->path();
  process.log_file = *dir_ / kNatsLogName;
  auto child = ChildProcess::start(process);
  if (!child) return std::unexpected(LaunchFailure{false, "cannot start nats-server: " + child.error()});
  process_.emplace(std::move(*child));

  const std::uint16_t port = port_;
  // The condition also holds once the process has died, so an early exit is reported at once and
  // not after the whole timeout. `ready` alone is therefore no success, and running() is asked
  // again below.
  const bool ready = eventually(
      [&] { return !process_->running() || wait_for_tcp_port(port, std::chrono::milliseconds{0}); },
      start_timeout_);
  if (ready && process_->running()) return {};

  const ExitStatus status = process_->stop();
  process_.reset();
  if (ready)
    return std::unexpected(LaunchFailure{false, "nats-server exited early (" + status.describe() + ")"});
  return std::unexpected(LaunchFailure{true, "nats-server did not accept connections within " +
                                                 std::to_string(start_timeout_.count()) + " ms"});
}

std::expected<void, std::string> NatsServer::restart() {
  // The old process must be gone first: the new one binds the same port, and there is no second
  // attempt on another.
  stop();
  process_.reset();
  auto launched = launch();
  if (!launched) {
    return std::unexpected("nats-server did not restart on port " + std::to_string(port_) + ": " +
                           launched.error().text + "; its log:\n" + log());
  }
  return {};
}

NatsServer::~NatsServer() {
  // Stopping comes first so that the log is complete when it is printed. The keep_files_when_
  // callback is asked only here, so its answer can depend on how the test went.
  stop();
  if (dir_ && keep_files_when_ && keep_files_when_()) {
    std::cerr << "nats-server log (" << (*dir_ / kNatsLogName).string() << "):\n" << log() << std::endl;
    dir_->keep();  // the directory stays for inspection
  }
}

std::string NatsServer::url() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::string NatsServer::log() const {
  return read_file(*dir_ / kNatsLogName);
}

std::expected<std::string, std::string> NatsServer::mint_user_jwt(
    std::string_view user_public_nkey, std::optional<std::chrono::system_clock::time_point> expires,
    const NatsPermissions& permissions) const {
  if (!account_key_) return std::unexpected(std::string("nats-server runs without operator mode"));
  // The qualifier selects the free function; the bare name would find this member function.
  return testing::mint_user_jwt(*account_key_, user_public_nkey, "velkor-test-user",
                                JwtTimes{std::chrono::system_clock::now(), expires}, permissions);
}

// The JWT names the public half of the key returned with it; the two belong together, because the
// server checks the nonce signature against that public key.
std::expected<NatsUserCredentials, std::string> NatsServer::new_user(
    std::chrono::system_clock::time_point expires, const NatsPermissions& permissions) const {
  auto user = common::NKeyPair::create_user();
  if (!user) return std::unexpected("cannot create a user NKey: " + user.error().message());
  auto jwt = mint_user_jwt(user->public_key(), expires, permissions);
  if (!jwt) return std::unexpected(jwt.error());
  return NatsUserCredentials{std::move(*jwt), std::move(*user)};
}

std::expected<NatsTestConnection, natsStatus> NatsServer::connect_client(
    const std::optional<NatsUserCredentials>& credentials) const {
  natsOptions* raw_options = nullptr;
  if (natsOptions_Create(&raw_options) != NATS_OK) return std::unexpected(NATS_NO_MEMORY);
  const std::unique_ptr<natsOptions, void (*)(natsOptions*)> options(raw_options, natsOptions_Destroy);
  natsOptions_SetURL(options.get(), url().c_str());
  // A reconnect would call the credential callbacks again, and their closure points at the local
  // `attempt`, which is gone once this function returns.
  natsOptions_SetAllowReconnect(options.get(), false);
  natsOptions_SetTimeout(options.get(), 5000);
  std::optional<NatsAttemptCredentials> attempt;
  if (credentials) {
    // Held in the optional so that its address, given to libnats as the closure, stays the same
    // through all retries.
    attempt.emplace(NatsAttemptCredentials{*credentials});
    natsOptions_SetUserCredentialsCallbacks(options.get(), provide_nats_user_jwt, &*attempt, sign_nats_nonce,
                                            &*attempt);
  }
  natsConnection* connection = nullptr;
  natsStatus status = natsConnection_Connect(&connection, options.get());
  // A fresh nonce gives a fresh signature: retry only the attempt the client library spoiled.
  for (int retry = 0; retry < 3 && status != NATS_OK && attempt && attempt->signature_began_with_zero;
       ++retry) {
    status = natsConnection_Connect(&connection, options.get());
  }
  if (status != NATS_OK) return std::unexpected(status);
  return own_nats_connection(connection);
}

// Does nothing when no process was started. The stopped process stays in process_, so restart()
// resets it separately.
void NatsServer::stop() {
  if (process_) process_->stop();
}

}  // namespace velkor::testing
