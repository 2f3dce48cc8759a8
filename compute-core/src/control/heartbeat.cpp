/*
 * Builds the presence and health messages of a connection and sends them through
 * publish_control_message. run_heartbeat is a single loop over two intervals, so its publishes
 * never overlap; each turn picks one interval, waits for its tick and sends that message. Sequence
 * numbers come from the connection, one count for each kind, and are taken before sending. A
 * failed publish is logged and not repeated: the next tick sends a new message.
 */
#include "control/heartbeat.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"
#include "compute_core_internal.h"
#include "runtime/interval.h"
#include "runtime/select.h"
#include "velkor/control/v1/heartbeat.pb.h"

namespace velkor::compute_core {

namespace {

// Not `wire`: the contract reader's namespace of that name can share a unity batch with this file.
namespace control_wire = velkor::control::v1;

// For org "o1", compute "c7" and epoch 3, the presence subject is "org.o1.compute.c7.presence.3".
// The ids go in unchecked here, as open_control has already refused ones that would break a
// subject.
std::string subject_of(const ControlIdentity& identity, std::string_view kind) {
  return "org." + identity.org_id + ".compute." + identity.compute_id + "." + std::string(kind) + "." +
         std::to_string(identity.connection_epoch);
}

// The wall clock as the heartbeats carry it: 0 before 1970.
std::int64_t sent_at(runtime::Clock& clock) {
  return std::max<std::int64_t>(clock.unix_ms(), 0);
}

// A version-7 UUID begins with its millisecond timestamp. Callers pass the same value that they
// send as the sent-at time, so the two agree.
std::string message_id(std::int64_t unix_ms) {
  return common::uuid_v7(std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms)));
}

// Fields 1 to 9, which both messages share.
template <class Message>
void fill_header(Message& message, const ControlIdentity& identity, const std::string& id,
                 std::uint64_t sequence, std::int64_t unix_ms) {
  message.set_version(kHeartbeatVersion);
  message.set_message_id(id);
  message.set_org_id(identity.org_id);
  message.set_compute_id(identity.compute_id);
  message.set_session_id(identity.session_id);
  message.set_public_key(identity.public_nkey);
  message.set_connection_epoch(identity.connection_epoch);
  message.set_sequence(sequence);
  message.set_sent_at_unix_ms(unix_ms);
}

void log_publish_failure(std::string_view kind, std::string_view error) {
  daemon_log()->warn("{}", common::log_fields("publish failed", {{"kind", kind}, {"error", error}}));
}

// Picks one of two ready ticks; neither may starve the other.
bool coin() {
  // One engine per thread, seeded on first use, needs no lock.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

}  // namespace

std::string presence_subject(const ControlIdentity& identity) {
  return subject_of(identity, "presence");
}

std::string health_subject(const ControlIdentity& identity) {
  return subject_of(identity, "health");
}

boost::asio::awaitable<std::expected<void, ControlError>> publish_presence(ControlConnection& connection,
                                                                           PresenceState state,
                                                                           runtime::Clock& clock) {
  const std::int64_t unix_ms = sent_at(clock);
  // The number is used up even if the publish fails, so a gap in the sequence means a lost beat,
  // not a reordered one.
  const std::uint64_t sequence = connection.next_presence_sequence();
  control_wire::PresenceMessage message;
  fill_header(message, connection.identity(), message_id(unix_ms), sequence, unix_ms);
  // The cast carries the number over unchanged, so PresenceState must keep the values of the
  // protobuf enum. The same holds for the kind and status casts in publish_health_report.
  message.set_state(static_cast<control_wire::PresenceState>(state));
  std::string payload = message.SerializeAsString();
  std::string subject = presence_subject(connection.identity());
  co_return co_await publish_control_message(connection, std::move(subject), std::move(payload));
}

HealthReport build_health_report(ControlConnection& connection, const HealthInputs& inputs,
                                 runtime::Clock& clock) {
  HealthReport report;
  report.sent_at_unix_ms = sent_at(clock);
  report.sequence = connection.next_health_sequence();
  report.message_id = message_id(report.sent_at_unix_ms);
  // The checks age the disk reading by the clock's time points, not by the wall time that stamps
  // the report.
  report.checks = health_checks(inputs, clock.now());
  return report;
}

boost::asio::awaitable<std::expected<void, ControlError>> publish_health_report(
    const ControlConnection& connection, const HealthReport& report) {
  // Checked before encoding, so a refused report never reaches the broker. Its sequence number was
  // already taken when it was built.
  const bool has_daemon_check = std::ranges::any_of(
      report.checks, [](const HealthCheck& check) { return check.kind == HealthCheckKind::kDaemon; });
  if (!has_daemon_check)
    co_return common::fail(ControlErrorKind::kPublishFailed, "health report must include a daemon check");
  control_wire::HealthReport message;
  fill_header(message, connection.identity(), report.message_id, report.sequence, report.sent_at_unix_ms);
  for (const auto& check : report.checks) {
    auto& out = *message.add_checks();
    out.set_kind(static_cast<control_wire::HealthCheckKind>(check.kind));
    out.set_status(static_cast<control_wire::HealthStatus>(check.status));
    out.set_code(check.code);
    out.set_detail(check.detail);
  }
  std::string payload = message.SerializeAsString();
  std::string subject = health_subject(connection.identity());
  co_return co_await publish_control_message(connection, std::move(subject), std::move(payload));
}

boost::asio::awaitable<void> run_heartbeat(ControlConnection& connection, HealthInputSource inputs,
                                           ContactSink on_contact, std::shared_ptr<runtime::Clock> clock) {
  runtime::Interval presence(clock, kPresenceInterval);
  runtime::Interval health(clock, kHealthInterval);
  // The immediate first ticks: the epoch's first presence is the daemon's own.
  (void)presence.try_tick();
  (void)health.try_tick();
  for (;;) {
    // Both due times are compared with one reading of the clock, so the choice can't shift between
    // the two tests.
    const auto now = clock->now();
    const bool presence_ready = presence.next() <= now;
    const bool health_ready = health.next() <= now;
    bool take_presence = false;
    // If one interval is due, it goes first; if both or neither are, the earlier due time wins.
    // From a start at 0 s, presence is due at 15, 30 and 45 s, and at 60 s it ties with health.
    if (presence_ready != health_ready) {
      take_presence = presence_ready;
    } else if (presence.next() != health.next()) {
      take_presence = presence.next() < health.next();
    } else {
      // The loser of a tie keeps its due time. After a tie at 60 s the winner's next tick lies
      // later, so the other goes next.
      take_presence = coin();
    }

    if (take_presence) {
      // Waits until the tick is due and moves the schedule on; a tick already due returns at once.
      // Without it the same beat would be chosen again without end.
      co_await presence.tick();
      auto published = co_await publish_presence(connection, PresenceState::kOnline, *clock);
      if (!published) {
        log_publish_failure("presence", published.error().text());
      } else if (on_contact) {
        on_contact();
      }
    } else {
      co_await health.tick();
      // The inputs are asked for after the wait, so the report shows the state at sending time and
      // not that of a minute earlier.
      const HealthReport report = build_health_report(connection, inputs ? inputs() : HealthInputs{}, *clock);
      auto published = co_await publish_health_report(connection, report);
      if (!published) {
        log_publish_failure("health", published.error().text());
      } else if (on_contact) {
        on_contact();
      }
    }
  }
}

boost::asio::awaitable<void> publish_disconnect_presence(ControlConnection& connection,
                                                         runtime::Clock& clock) {
  // Stays empty if the deadline wins, which tells a timeout from a publish that finished with an
  // error.
  std::optional<std::expected<void, ControlError>> published;
  // Captures by reference, which holds because this frame waits for the select to finish. The
  // deadline can end the wait even during a blocking flush, since publish_control_message runs
  // that as an abandonable job.
  auto publish = [&] { return publish_presence(connection, PresenceState::kDisconnecting, clock); };
  runtime::Select select;
  select
      .on(runtime::branch::completes(publish),
          [&published](std::expected<void, ControlError> outcome) { published = std::move(outcome); })
      .on(runtime::branch::deadline(clock, clock.deadline_after(kDisconnectPresenceLimit)), [] {});
  co_await select.run();
  if (!published) {
    daemon_log()->warn("disconnect presence publish timed out; the lease will expire instead");
  } else if (!*published) {
    daemon_log()->warn("{}", common::log_fields("disconnect presence publish failed",
                                                {{"error", published->error().text()}}));
  }
}

}  // namespace velkor::compute_core
