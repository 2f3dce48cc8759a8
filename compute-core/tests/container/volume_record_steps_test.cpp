/*
 * Runs the record steps as coroutines on a real runtime against files in a temporary directory,
 * and checks that a change goes through only over the record its caller read. The fixture fills in
 * just the executor fields these steps use here; run() turns each step into a blocking call, and
 * write() joins the record expected and the record to store into one change. The test follows one
 * id from no file, through a first write, to the refusals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/uuid.h"
#include "container/executor/volume_steps.h"
#include "container/temp_dir.h"
#include "runtime/runtime.h"

namespace velkor::compute_core::container {
namespace {

using docker::MappingKind;
using docker::VolumeMapping;
using docker::VolumeRecord;

// The record steps of an executor whose engine is never asked: they work on files only.
class VolumeRecordSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = std::make_shared<docker::ExecutorState>();
    state->compute_id = "compute-1";
    state->blocking = &rt.blocking();
    state->clock = &clock;
    ContainerExecutor::Fields fields;
    fields.volume_records_dir = dir.path() / "compute-state.volumes";
    executor = std::make_shared<ContainerExecutor>(std::move(fields), std::move(state));
  }

  // Blocks the test thread until the step ends. A timeout is only recorded, since ASSERT cannot be
  // used in a function that returns a value; get() then goes on waiting, and rethrows what the
  // coroutine threw.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return done.get();
  }

  VolumeRecord with_mapping(VolumeRecord record, std::string path) const {
    // Named before the push, because path is moved into the mapping there.
    const std::string volume = docker::declared_volume_name(id, path);
    record.mappings.push_back(
        VolumeMapping{std::move(path), volume, MappingKind::kManaged, "2024-05-01T10:00:00Z", {}});
    return record;
  }

  Step<void> write(VolumeRecord expected, VolumeRecord next) {
    auto change = [next](const std::filesystem::path& records) {
      return docker::write_volume_record(records, next).has_value();
    };
    return change_record(*executor, std::move(expected), std::move(change),
                         "writing the volume record failed");
  }

  docker::test::TempDir dir{"volume-record-steps"};
  // Declared before executor, so destroyed after it: the executor's state keeps plain pointers to
  // the blocking pool and the clock.
  runtime::Runtime rt{1, 1};
  runtime::SystemClock clock;
  std::shared_ptr<ContainerExecutor> executor;
  const std::string id = common::uuid_v7();
};

TEST_F(VolumeRecordSteps, WritesOnlyOverTheRecordThatWasRead) {
  auto fresh = run(read_record(*executor, id, "engine-1"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(fresh->mappings.empty());
  // Reading an absent record gives an empty one without creating its file.
  EXPECT_FALSE(run(record_exists(*executor, id)).value());

  const VolumeRecord one = with_mapping(*fresh, "/a");
  ASSERT_TRUE(run(write(*fresh, one)));
  EXPECT_TRUE(run(record_exists(*executor, id)).value());
  EXPECT_EQ(run(read_record(*executor, id, "engine-1")), one);

  // Another writer came between the read and this write: refused, and what it wrote stays.
  const auto stale = run(write(*fresh, with_mapping(*fresh, "/b")));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), refusal_error(VolumeRefusal::kRecordUnreadable));
  EXPECT_EQ(run(read_record(*executor, id, "engine-1")), one);

  // Read against another engine, or under an id that is no canonical UUID: refused.
  EXPECT_EQ(run(read_record(*executor, id, "engine-2")).error(),
            refusal_error(VolumeRefusal::kRecordUnreadable));
  std::string upper = id;
  // Replaced, not converted, as the first character may be a digit, which has no case.
  upper[0] = 'A';  // upper case is not the canonical form
  EXPECT_EQ(run(read_record(*executor, upper, "engine-1")).error(),
            refusal_error(VolumeRefusal::kRecordUnreadable));
  // Such an id counts as absent here, while reading under it is an error.
  EXPECT_FALSE(run(record_exists(*executor, upper)).value());
}

}  // namespace
}  // namespace velkor::compute_core::container
