#include "testing/secret_service.h"

#include <signal.h>

#include "testing/eventually.h"

namespace velkor::testing {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
// The daemon creates and unlocks its login keyring right after taking its name; generous for a loaded
// CI machine, a healthy start takes well under a second.
constexpr std::chrono::milliseconds kReadyTimeout{15000};
// Guards only a throw-away keyring inside the scratch tree.
constexpr const char* kKeyringPassword = "velkor-test-keyring";

// "(objectpath '/org/freedesktop/secrets/collection/login',)" -> the path; empty when there is none.
std::string first_object_path(const std::string& answer) {
  const auto open = answer.find('\'');
  if (open == std::string::npos) return {};
  const auto close = answer.find('\'', open + 1);
  if (close == std::string::npos) return {};
  std::string path = answer.substr(open + 1, close - open - 1);
  return path == "/" ? std::string() : path;
}

std::expected<std::string, std::string> default_collection(const DbusSession& bus) {
  auto answer = bus.call(kSecretsName, kSecretsPath, "org.freedesktop.Secret.Service.ReadAlias", {"default"});
  if (!answer) return std::unexpected(answer.error());
  return first_object_path(*answer);
}

// The daemon on `bus` over the keyrings of `tree`, once it serves an unlocked default collection.
std::expected<ChildProcess, std::string> run_daemon(const DbusSession& bus, const ScratchHome& tree) {
  auto daemon = ChildProcess::start({
      .argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      .env =
          {
              {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
              {"HOME", tree.home().string()},
              {"XDG_DATA_HOME", tree.data_home().string()},
              {"XDG_CONFIG_HOME", tree.config_home().string()},
              {"XDG_CACHE_HOME", tree.cache_home().string()},
              {"XDG_RUNTIME_DIR", tree.runtime_dir().string()},
          },
      .log_file = tree.root() / "gnome-keyring-daemon.log",
      // --unlock reads the login keyring's password from stdin up to its end.
      .stdin_text = std::string(kKeyringPassword),
  });
  if (!daemon) return std::unexpected("cannot start gnome-keyring-daemon: " + daemon.error());

  std::string last_problem = "the secret service did not appear on the bus";
  const bool ready = eventually(
      [&] {
        if (!daemon->running()) return true;
        if (!bus.name_has_owner(kSecretsName)) return false;
        auto collection = default_collection(bus);
        if (!collection) last_problem = collection.error();
        return collection && !collection->empty();
      },
      kReadyTimeout, std::chrono::milliseconds{50});
  if (!daemon->running()) {
    const auto status = daemon->exit_status();
    return std::unexpected("gnome-keyring-daemon exited (" +
                           (status ? status->describe() : std::string("?")) + "): " + daemon->read_log());
  }
  if (!ready) {
    const std::string log = daemon->read_log();
    daemon->stop();
    return std::unexpected(last_problem + ": " + log);
  }
  return std::move(*daemon);
}

}  // namespace

std::expected<std::unique_ptr<SecretService>, std::string> SecretService::start(const DbusSession& bus) {
  auto home = ScratchHome::create();
  if (!home) return std::unexpected("cannot make a scratch home: " + home.error());
  auto daemon = run_daemon(bus, **home);
  if (!daemon) return std::unexpected(daemon.error());
  return std::unique_ptr<SecretService>(new SecretService(bus, std::move(*home), std::move(*daemon)));
}

std::expected<void, std::string> SecretService::restart() {
  stop();
  auto daemon = run_daemon(bus_, *home_);
  if (!daemon) return std::unexpected(daemon.error());
  daemon_ = std::move(*daemon);
  return {};
}

SecretService::~SecretService() {
  // A frozen daemon would sit out SIGTERM until the stop escalates to SIGKILL.
  stop();
}

std::expected<void, std::string> SecretService::lock_default_collection() {
  auto collection = default_collection(bus_);
  if (!collection) return std::unexpected(collection.error());
  if (collection->empty()) return std::unexpected(std::string("there is no default collection"));
  auto answer = bus_.call(kSecretsName, kSecretsPath, "org.freedesktop.Secret.Service.Lock",
                          {"['" + *collection + "']"});
  if (!answer) return std::unexpected(answer.error());
  if (answer->find(*collection) == std::string::npos) {
    return std::unexpected("the collection was not locked: " + *answer);
  }
  return {};
}

void SecretService::freeze() {
  ::kill(daemon_.pid(), SIGSTOP);
  frozen_ = true;
}

void SecretService::stop() {
  if (frozen_) resume();
  daemon_.stop();
}

void SecretService::resume() {
  ::kill(daemon_.pid(), SIGCONT);
  frozen_ = false;
}

}  // namespace velkor::testing
