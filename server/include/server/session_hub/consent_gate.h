#pragma once
// Admission of a viewer by the person at the machine. Host access implements the gate over its
// consent broker (the machine's owner is admitted without a prompt; anyone else is asked, and the
// question expires); session create asks it once per admission.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velkor::server {

struct ViewerIdentity;

enum class ConsentDecision {
  kAllowed = 0,
  kDenied = 1,
  // Nobody answered before the question expired.
  kTimedOut = 2,
};

std::string_view consent_decision_name(ConsentDecision decision);

class ConsentGate {
 public:
  virtual ~ConsentGate() = default;

  // Asks whether `identity` may view the desktop in session `session_id`; completes with the
  // answer. Cancelling the wait (dropping the pending decision) withdraws the question.
  virtual boost::asio::awaitable<ConsentDecision> request(std::string session_id,
                                                          std::shared_ptr<const ViewerIdentity> identity) = 0;
};

}  // namespace velkor::server
