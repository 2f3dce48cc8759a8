// Display texts of the error families; the interface shows them as the detail of a command error.
#include <string>
#include <type_traits>
#include <variant>

#include "client_core/machine_identity_error.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in_error.h"
#include "client_core/sign_in_slot_error.h"

namespace velkor::client_core {

using common::Overloaded;

// std::visit needs one return type from all cases. Those that join strings yield std::string by
// themselves; in the functions below, a case that returns a bare literal has to name that type.
std::string MachineIdentityError::text() const {
  return std::visit(
      Overloaded{
          [](const Denied& e) {
            // Status 401 with body "no" reads "machine identity denied (HTTP 401): no". The body
            // goes in as it is, so the text is as long as the body makes it.
            return "machine identity denied (HTTP " + std::to_string(e.status) + "): " + e.body;
          },
          [](const Transport& e) { return "machine identity transport error: " + e.message; },
          [](const RateLimited& e) { return "machine identity rate limited (HTTP 429): " + e.excerpt; },
          [](const Protocol& e) { return "machine identity protocol error: " + e.message; },
          [](const EpochMismatch& e) {
            // With a machine epoch of 3 and an API epoch of 5 this ends in "epoch 3 and the API at
            // 5".
            return "this machine is at connection epoch " + std::to_string(e.machine_epoch) +
                   " and the API at " + std::to_string(e.api_epoch);
          },
      },
      kind);
}

// TermsNotAccepted and PlanLimit show their message without a prefix; the other kinds say what
// failed first.
std::string PlatformRequestError::text() const {
  return std::visit(
      Overloaded{
          [](const SessionExpired&) -> std::string { return "the sign-in expired or was rejected"; },
          [](const NotAllowed& e) { return "not allowed: " + e.excerpt; },
          [](const TermsNotAccepted& e) { return e.message; },
          [](const Transport& e) { return "platform transport error: " + e.message; },
          [](const Protocol& e) { return "platform protocol error: " + e.message; },
          [](const PlanLimit& e) {
            // The plans sentence is optional; without it the message stands alone, with no
            // trailing space.
            return e.plans_sentence ? e.message + " " + *e.plans_sentence : e.message;
          },
      },
      kind);
}

// For UnusableOrigin, normalize_api_origin supplies the address as it was given, so the text shows
// slashes that were stripped for the check.
std::string SignInError::text() const {
  return std::visit(
      Overloaded{
          [](const Unsupported&) -> std::string { return "this deployment does not offer device sign-in"; },
          [](const Transport& e) { return "sign-in transport error: " + e.message; },
          [](const Protocol& e) { return "sign-in protocol error: " + e.message; },
          [](const Expired&) -> std::string { return "the sign-in request expired before it was approved"; },
          [](const Denied&) -> std::string { return "the sign-in request was denied"; },
          [](const UnusableOrigin& e) { return e.origin + " is not a usable API origin: " + e.reason; },
          [](const OriginMismatch& e) {
            // The address to enroll against comes first and the one in use last; swapping the two
            // would send the user back to the wrong address.
            return "this API identifies itself as " + e.configured_origin +
                   " - enroll against that address, not " + e.origin_in_use;
          },
      },
      kind);
}

// Wrapped errors keep their own wording with nothing added, so the slot does not show in the text.
std::string SignInSlotError::text() const {
  return std::visit(
      Overloaded{
          [](const SignIn& e) { return e.error.text(); },
          [](const Platform& e) { return e.error.text(); },
          [](const NotAccepted&) -> std::string { return "this server did not accept the sign-in"; },
          [](const NoSignIn&) -> std::string { return "no sign-in is in progress"; },
      },
      kind);
}

}  // namespace velkor::client_core
