// The daemon's two container settings: their rules as tables, and how a malformed value falls back to
// the default with one warning.
#include "daemon/daemon_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/log.h"
#include "testing/scoped_env.h"

namespace velkor::compute_core {
namespace {

// A text that does not parse fails the test but still yields a default address, so the table using
// it can be built.
container::IpAddress address(std::string_view text) {
  auto parsed = container::parse_ip_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(container::IpAddress{});
}

TEST(DaemonSettings, PortPoolRule) {
  // A case with a pool must parse to it; a case without one must fail with exactly the given
  // error. The smallest accepted range, 24000-24015, has 16 ports because both ends count, and
  // 24000-24014 has 15 and is refused.
  const struct {
    std::string value;
    std::optional<container::PortPool> pool;
    std::string error;
  } cases[] = {
      {"24000-26999", container::PortPool{24000, 26999}, ""},
      {" 24000 - 26999 ", container::PortPool{24000, 26999}, ""},
      {"+30000-+30015", container::PortPool{30000, 30015}, ""},
      {"24000-24015", container::PortPool{24000, 24015}, ""},
      {"24000", std::nullopt, "expected a port range like 24000-26999, got `24000`"},
      {"26999-24000", std::nullopt, "port pool 26999-24000 ends before it starts"},
      {"24000-24014", std::nullopt, "port pool 24000-24014 holds no Instance: 16 ports are needed for one"},
      {"24000-65536", std::nullopt, "`65536` is not a valid end port"},
      {"x -24100", std::nullopt, "`x ` is not a valid start port"},
      {"-24100", std::nullopt, "`` is not a valid start port"},
  };
  // Spaces around the numbers and a leading plus are accepted, but errors quote the part as it was
  // written: "x " keeps its space. In "-24100" the dash is taken as the separator, so the start
  // port is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = container::parse_port_pool(c.value);
    if (c.pool) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.pool);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
  // The default pool, 24000 to 26999, has 3000 ports; divided by 16 that is 187.5, and the
  // incomplete block is dropped.
  EXPECT_EQ(container::PortPool{}.instances(), 187u);
  EXPECT_EQ((container::PortPool{24000, 24015}.instances()), 1u);
  // The full range has 65536 ports, one more than 16 bits can hold, so the count needs a wider
  // type to reach 4096.
  EXPECT_EQ((container::PortPool{0, 65535}.instances()), 4096u);
}

TEST(DaemonSettings, AdvertiseRule) {
  using Kind = container::AdvertiseSetting::Kind;
  const struct {
    std::string value;
    std::optional<container::AdvertiseSetting> setting;
    std::string text;  // the setting's text, or the error
  } cases[] = {
      {"auto", container::AdvertiseSetting{Kind::kAuto, {}}, "auto"},
      {"  none\t", container::AdvertiseSetting{Kind::kNone, {}}, "none"},
      {"192.0.2.7", container::AdvertiseSetting{Kind::kAddress, address("192.0.2.7")}, "192.0.2.7"},
      {"::1", container::AdvertiseSetting{Kind::kAddress, address("::1")}, "::1"},
      {" 2001:DB8:0:0::7 ", container::AdvertiseSetting{Kind::kAddress, address("2001:db8::7")},
       "2001:db8::7"},
      {"Auto", std::nullopt, "expected `auto`, `none`, or an IP address, got `Auto`"},
      {" NONE ", std::nullopt, "expected `auto`, `none`, or an IP address, got `NONE`"},
      {"192.0.2", std::nullopt, "expected `auto`, `none`, or an IP address, got `192.0.2`"},
      {"localhost", std::nullopt, "expected `auto`, `none`, or an IP address, got `localhost`"},
      {"[::1]", std::nullopt, "expected `auto`, `none`, or an IP address, got `[::1]`"},
  };
  // Surrounding whitespace is dropped before matching, and errors quote the trimmed text, as "
  // NONE " shows. The two words match in lower case only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = container::parse_advertise_setting(c.value);
    if (c.setting) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, *c.setting);
      // The text comes from the parsed address and not from the input, so 2001:DB8:0:0::7 comes
      // back in its short lower-case form, 2001:db8::7.
      EXPECT_EQ(parsed->text(), c.text);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.text);
    }
  }
}

TEST(DaemonSettings, MalformedValuesWarnOnceEachAndFallBackToTheDefaults) {
  // One malformed value must not keep the other from being read: the case with two bad values
  // expects a warning for each.
  const struct {
    std::string name;
    std::optional<std::string> advertise;
    std::optional<std::string> pool;
    DaemonSettings expected;
    std::vector<std::string> warnings;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, DaemonSettings{}, {}},
      {"both set",
       "none",
       "30000-30031",
       DaemonSettings{{container::AdvertiseSetting::Kind::kNone, {}}, {30000, 30031}},
       {}},
      {"both malformed, advertise read first",
       "Auto",
       "24000",
       DaemonSettings{},
       {"unreadable compute setting; using the default error=\"expected `auto`, `none`, or an IP address, "
        "got "
        "`Auto`\" variable=VELKOR_COMPUTE_CONTAINER_ADVERTISE_IP",
        "unreadable compute setting; using the default error=\"expected a port range like 24000-26999, got "
        "`24000`\" variable=VELKOR_COMPUTE_CONTAINER_PORT_POOL"}},
      {"not UTF-8 counts as unset", "\xFF", std::nullopt, DaemonSettings{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set before the settings are read, and the guards last for one round, so
    // each case sees only its own values.
    testing::ScopedEnv advertise(std::string(container::kAdvertiseIpVariable), c.advertise);
    testing::ScopedEnv pool(std::string(container::kPortPoolVariable), c.pool);
    // A new capture in each round keeps the warnings of earlier cases out of the comparison.
    common::LogCapture logs;
    EXPECT_EQ(read_daemon_settings(), c.expected);
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.target, "velkor_desktop_core::supervisor");
      warnings.push_back(line.text);
    }
    // Comparing the whole list checks the number of warnings and their order, advertise before
    // pool. For the value that is not UTF-8 the list must be empty.
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(DaemonSettings, AdvertiseDecisionLogLine) {
  common::LogCapture logs;
  // 24000 to 24031 is 32 ports, which makes the two instances of 16 ports in the expected line.
  log_advertised_address({{container::AdvertiseSetting::Kind::kAuto, {}}, {24000, 24031}},
                         address("10.1.2.3"));
  // An empty pool initializer means the default range, and a missing address is logged as the word
  // none.
  log_advertised_address({{container::AdvertiseSetting::Kind::kNone, {}}, {}}, std::nullopt);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "velkor_compute_core::networking");
  EXPECT_EQ(
      lines[0].text,
      "workload containers advertise this setting=auto advertised=10.1.2.3 pool=24000-24031 instances=2 "
      "ports_each=16");
  EXPECT_EQ(lines[1].text,
            "workload containers advertise this setting=none advertised=none pool=24000-26999 instances=187 "
            "ports_each=16");
}

}  // namespace
}  // namespace velkor::compute_core
