// The simulator program's view of CONTROL: a client of its own on the simulator's nats-server that
// reads every presence and health heartbeat an agent publishes and tells one line for each.
#pragma once

#include <nats/nats.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "compute_core/nats/nats_client.h"
#include "testing/nats_server.h"

namespace velkor::testing {

class ControlObserver {
 public:
  using LineSink = std::function<void(const std::string&)>;

  // Connects with a user key of its own and subscribes to "org.*.compute.*.>"; `say` is called on
  // the client's thread.
  static std::expected<std::unique_ptr<ControlObserver>, std::string> start(const NatsServer& server,
                                                                            LineSink say);

  ControlObserver(const ControlObserver&) = delete;
  ControlObserver& operator=(const ControlObserver&) = delete;
  ~ControlObserver();

 private:
  ControlObserver(compute_core::NatsClient client, LineSink say)
      : client_(std::move(client)), say_(std::move(say)) {}
  static void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure);

  compute_core::NatsClient client_;
  LineSink say_;
  natsSubscription* subscription_ = nullptr;
};

// "presence org-1/cmp-1 epoch 6 sequence 1 online", "health org-1/cmp-1 epoch 6 sequence 1: daemon ok,
// kind 2 ok"; an unreadable heartbeat or another subject gives nothing.
std::string describe_control_message(const std::string& subject, const std::string& payload);

}  // namespace velkor::testing
