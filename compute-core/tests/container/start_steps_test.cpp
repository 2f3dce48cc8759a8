// The pure steps of a container start: which slice a desk gets, which port a failure names, which
// failures count as a held port, and what a create answered.
#include "container/start_steps.h"

#include <chrono>

#include <gtest/gtest.h>

namespace velkor::compute_core::container {
namespace {

TEST(StartSteps, SliceAllocation) {
  const PortPool pool;  // 24000-26999: 187 whole slices, 26992-26999 never handed out
  EXPECT_EQ(allocate_slice(pool, {}), (UdpSlice{24000, 24015}));
  EXPECT_EQ(allocate_slice(pool, {0}), (UdpSlice{24016, 24031}));
  // The lowest free index wins: 0 and 1 are taken, so index 2 is used, and 24000 + 2 * 16 = 24032.
  EXPECT_EQ(allocate_slice(pool, {0, 1, 3}), (UdpSlice{24032, 24047}));

  std::set<std::size_t> all_but_last;
  // Claims indexes 0 to 185 and leaves only 186, whose slice begins at 24000 + 186 * 16 = 26976.
  for (std::size_t i = 0; i + 1 < 187; ++i) all_but_last.insert(i);
  EXPECT_EQ(allocate_slice(pool, all_but_last), (UdpSlice{26976, 26991}));
  all_but_last.insert(186);
  EXPECT_EQ(allocate_slice(pool, all_but_last).error(),
            "UDP port pool 24000-26999 is full: all 187 slices of 16 ports are claimed");

  // A pool narrower than one slice has none.
  EXPECT_EQ(allocate_slice(PortPool{30000, 30010}, {}).error(),
            "UDP port pool 30000-30010 is full: all 0 slices of 16 ports are claimed");
}

TEST(StartSteps, HeldPortInAFailureText) {
  const UdpSlice slice{24000, 24015};
  // Both ends of the slice belong to it, so 24015 is reported while 24016, one past the end, is
  // not. A port outside the slice does not stop the search: port 80 is passed over and 24007 found
  // after it.
  const struct {
    std::string_view text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"listen udp4 0.0.0.0:24003: bind: address already in use", 24003},
      {"Only one usage of each socket address: 0.0.0.0:24015", 24015},
      {"ports 10.0.0.1:80 and 0.0.0.0:24007 are taken", 24007},  // the first in the slice wins
      {"0.0.0.0:24016 is outside", std::nullopt},
      {"a colon then text: 24003", std::nullopt},  // digits must follow at once
      {"huge:9999924003", std::nullopt},           // more than 65535
      {"no colon 24003", std::nullopt},
      {"", std::nullopt},
      {"ends with a colon:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(held_port_in_text(c.text, slice), c.port);
  }
}

TEST(StartSteps, PortConflictTexts) {
  // The comparison ignores case but needs the whole phrase, so "address already" on its own is no
  // conflict. The longer texts show that the phrase may stand anywhere in the message.
  const struct {
    std::string_view text;
    bool conflict;
  } cases[] = {
      {"driver failed programming external connectivity: Bind for 0.0.0.0:24000 failed: port is already "
       "allocated",
       true},
      {"listen udp 0.0.0.0:24003: bind: ADDRESS ALREADY IN USE", true},
      {"Only one usage of each socket address (protocol/network address/port) is normally permitted", true},
      {"An attempt was made to access a socket in a way Forbidden By Its Access Permissions", true},
      {"no such image", false},
      {"address already", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(port_conflict_text(c.text), c.conflict);
  }
}

TEST(StartSteps, CreatedContainerId) {
  const std::string id(64, 'a');
  EXPECT_EQ(created_container_id(R"({"Id":")" + id + R"(","Warnings":[]})"), id);
  // Every one of these must give no ID: an object without the key, JSON of another shape, text
  // that is not JSON, upper case, 63 digits, a number, and a repeated key. The last is refused
  // although its second Id is valid.
  for (const std::string& body :
       {std::string("{}"), std::string("[]"), std::string("not json"),
        R"({"Id":")" + std::string(64, 'A') + R"("})", R"({"Id":")" + std::string(63, 'a') + R"("})",
        std::string(R"({"Id":12})"), R"({"Id":"x","Id":")" + id + R"("})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(created_container_id(body));
  }
}

// No reading is never room: a start that has none to judge by is refused, not admitted.
TEST(StartSteps, DiskVerdictForACreate) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  using Kind = DiskAdmission::Kind;
  // A fixed moment instead of a clock reading; each case adds its age to it, so 90 s and 91 s are
  // exact.
  const runtime::Clock::time_point taken{std::chrono::hours(1)};
  // Builds a reading of a single 100 GiB filesystem, so the cases differ only in free space and
  // the stale flag.
  const auto measured = [&](std::uint64_t available, bool stale = false) {
    DiskMeasurement m;
    m.taken_at = taken;
    m.stale = stale;
    m.filesystems.push_back(DiskReading{{FilesystemRole::kEngineRoot}, 100 * kGiB, available});
    return LastDiskMeasurement{m};
  };
  // The order of the checks shows where two conditions meet. At 91 s with only 1 GiB free the
  // answer is unmeasured, not low, so age is judged before the floor. The stale flag voids a
  // reading even at age 0. A paused filesystem gives low despite 50 GiB free. With the policy off
  // the answer is room, whether space is short or nothing was measured.
  const struct {
    std::string name;
    DiskGuardView view;
    std::chrono::seconds age;
    DiskAdmission admission;
  } cases[] = {
      {"nothing measured", {}, {}, {Kind::kUnmeasured, "nothing is measured yet"}},
      {"a failed measurement",
       {.last_measurement = DiskMeasurementFailed{"statvfs failed"}},
       {},
       {Kind::kUnmeasured, "statvfs failed"}},
      {"plenty free", {.last_measurement = measured(50 * kGiB)}, std::chrono::seconds(5), {Kind::kRoom, ""}},
      {"below the warning level only", {.last_measurement = measured(15 * kGiB)}, {}, {Kind::kRoom, ""}},
      {"below the floor", {.last_measurement = measured(kGiB)}, {}, {Kind::kLow, ""}},
      {"90 s old still counts",
       {.last_measurement = measured(50 * kGiB)},
       std::chrono::seconds(90),
       {Kind::kRoom, ""}},
      {"91 s old",
       {.last_measurement = measured(kGiB)},
       std::chrono::seconds(91),
       {Kind::kUnmeasured, "the last reading is 91 s old"}},
      {"stale",
       {.last_measurement = measured(50 * kGiB, true)},
       {},
       {Kind::kUnmeasured, "the last reading is 0 s old"}},
      {"below the floor with the guard off by the owner",
       {.policy = DiskGuardPolicy::off(), .last_measurement = measured(kGiB)},
       {},
       {Kind::kRoom, ""}},
      {"nothing measured with the guard off by the owner",
       {.policy = DiskGuardPolicy::off()},
       {},
       {Kind::kRoom, ""}},
      {"a paused filesystem",
       {.paused = {PausedFilesystem{}}, .last_measurement = measured(50 * kGiB)},
       {},
       {Kind::kLow, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the text along with the kind, so the reason given for an unmeasured disk is fixed
    // here too.
    EXPECT_EQ(disk_admission(c.view, taken + c.age), c.admission);
  }
}

}  // namespace
}  // namespace velkor::compute_core::container
