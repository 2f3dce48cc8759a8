/*
 * Checks the fixtures that give tests a session bus and a secret service of their own. Each test
 * records the environment, starts a fixture in an inner scope and talks to it over the bus. Once
 * the scope has destroyed the fixture, the test looks at what is left: the changed variable must
 * have its old value again and the daemon must be gone. The pid is copied out of the scope because
 * the object that reported it no longer exists by then.
 */
#include "testing/secret_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/dbus_session.h"
#include "testing/process.h"

namespace velkor::testing {
namespace {

using ::testing::HasSubstr;

// Returns a copy, so a value read before a fixture changes the environment stays valid for the
// later comparison. An unset variable gives nullopt and so differs from one set to an empty
// string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(DbusSessionTest, PointsTheEnvironmentAtItsBusAndRestoresItWhenStopped) {
  const auto before = env("DBUS_SESSION_BUS_ADDRESS");
  pid_t pid = 0;
  {
    auto bus = DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    pid = (*bus)->pid();
    EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), (*bus)->address());
    EXPECT_TRUE((*bus)->name_has_owner("org.freedesktop.DBus"));

    // Nothing is activated on demand: a call to the secret service fails instead of starting a keyring.
    auto answer = (*bus)->call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.freedesktop.Secret.Service.ReadAlias", {"default"});
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr("ServiceUnknown"));
  }
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), before);
  EXPECT_TRUE(stop_pid(pid, std::chrono::milliseconds{0})) << "dbus-daemon " << pid << " still runs";
}

TEST(SecretServiceTest, ServesAnUnlockedDefaultCollectionAndLeavesNothingBehind) {
  auto bus = DbusSession::start();
  ASSERT_TRUE(bus) << bus.error();
  // Read after the bus has started, so the comparisons below concern only what the secret service
  // does to HOME.
  const auto home_before = env("HOME");
  pid_t pid = 0;
  {
    auto secrets = SecretService::start(**bus);
    ASSERT_TRUE(secrets) << secrets.error();
    pid = (*secrets)->pid();
    EXPECT_NE(env("HOME"), home_before);

    auto collection = (*bus)->call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service.ReadAlias", {"default"});
    ASSERT_TRUE(collection) << collection.error();
    const std::string path = "/org/freedesktop/secrets/collection/login";
    EXPECT_THAT(*collection, HasSubstr(path));
    auto locked = (*bus)->call("org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties.Get",
                               {"org.freedesktop.Secret.Collection", "Locked"});
    EXPECT_EQ(locked.value_or(locked.error()), "(<false>,)");

    // Reading the same property again after locking shows that the earlier false was the
    // collection's real state and not a fixed answer.
    ASSERT_TRUE((*secrets)->lock_default_collection());
    locked = (*bus)->call("org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties.Get",
                          {"org.freedesktop.Secret.Collection", "Locked"});
    EXPECT_EQ(locked.value_or(locked.error()), "(<true>,)");
  }
  EXPECT_EQ(env("HOME"), home_before);
  // The bus outlives the inner scope, so it can still be asked whether the name was given up.
  EXPECT_FALSE((*bus)->name_has_owner("org.freedesktop.secrets"));
  EXPECT_TRUE(stop_pid(pid, std::chrono::milliseconds{0})) << "gnome-keyring-daemon " << pid << " still runs";
}

}  // namespace
}  // namespace velkor::testing
