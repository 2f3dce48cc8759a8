// Display texts of the error families; the interface shows them as the detail of a command error.
#include <string>
#include <type_traits>
#include <variant>

#include "client_core/api_error.h"
#include "client_core/machine_identity_error.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in_error.h"
#include "client_core/store_error.h"

namespace velkor::client_core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string MachineIdentityError::text() const {
  return std::visit(
      Overloaded{
          [](const Denied& e) {
            return "machine identity denied (HTTP " + std::to_string(e.status) + "): " + e.body;
          },
          [](const Transport& e) { return "machine identity transport error: " + e.message; },
          [](const RateLimited& e) { return "machine identity rate limited (HTTP 429): " + e.excerpt; },
          [](const Protocol& e) { return "machine identity protocol error: " + e.message; },
          [](const EpochMismatch& e) {
            return "this machine is at connection epoch " + std::to_string(e.machine_epoch) +
                   " and the API at " + std::to_string(e.api_epoch);
          },
      },
      kind);
}

std::string StoreError::text() const {
  return std::visit(
      Overloaded{
          [](const Backend& e) { return "compute state backend error: " + e.message; },
          [](const Corrupt& e) { return "compute state is corrupt: " + e.message; },
          [](const CannotStoreHere& e) { return "compute state cannot be stored here: " + e.message; },
          [](const MissingMachineKey& e) { return "compute state is missing its machine key: " + e.message; },
      },
      kind);
}

std::string ApiError::text() const {
  return std::visit(
      Overloaded{
          [](const NotEnrolled&) -> std::string { return "not enrolled: no persisted compute state"; },
          [](const AlreadyEnrolled&) -> std::string {
            return "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken "
                   "identity";
          },
          [](const OriginMismatch& e) {
            return "api origin " + e.origin + " does not match the enrolled origin " + e.enrolled_origin;
          },
          [](const SeedUnusable& e) { return "persisted NKey seed is unusable: " + e.message; },
          [](const SeedExport& e) { return "cannot export NKey seed: " + e.message; },
          [](const EpochOutOfRange&) -> std::string { return "persisted connection epoch is out of range"; },
          [](const SessionDenied& e) -> std::string {
            if (is_organization_suspended(e.error)) {
              return "Organization suspended. Wait for it to resume, or contact support. Velkor retries "
                     "automatically.";
            }
            return "machine session refresh denied: " + e.error.text() +
                   ". Issue a recovery grant and run recovery to repair this identity";
          },
          [](const Identity& e) { return e.error.text(); },
          [](const Control& e) {
            return std::string(e.failure == ControlFailure::kTransport ? "CONTROL transport error: "
                                                                       : "CONTROL protocol error: ") +
                   e.message;
          },
          [](const Store& e) { return e.error.text(); },
      },
      kind);
}

std::string PlatformRequestError::text() const {
  return std::visit(
      Overloaded{
          [](const SessionExpired&) -> std::string { return "the sign-in expired or was rejected"; },
          [](const NotAllowed& e) { return "not allowed: " + e.excerpt; },
          [](const TermsNotAccepted& e) { return e.message; },
          [](const Transport& e) { return "platform transport error: " + e.message; },
          [](const Protocol& e) { return "platform protocol error: " + e.message; },
          [](const PlanLimit& e) {
            return e.plans_sentence ? e.message + " " + *e.plans_sentence : e.message;
          },
      },
      kind);
}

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
            return "this API identifies itself as " + e.configured_origin +
                   " - enroll against that address, not " + e.origin_in_use;
          },
      },
      kind);
}

}  // namespace velkor::client_core
