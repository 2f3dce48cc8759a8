/*
 * Checks how onboarding errors become a command error, which pairs a code with a display text. One
 * table lists errors with their expected text and code, and the first test sends each row through
 * the enrollment and onboarding converters. Where a row wraps a narrower error, that error is
 * taken out and sent through its own converter as well, so the layers cannot drift apart. The
 * second test covers how the HTTP status and body of a denied session refresh decide between
 * suspension and rejection. A new error kind is covered once it has a row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "client_core/error_codes.h"
#include "compute_core/identity/onboarding_error.h"

namespace velkor::compute_core {
namespace {

using client_core::CommandError;
using client_core::ErrorCode;
using MI = client_core::MachineIdentityError;
using SI = client_core::SignInError;
using PR = client_core::PlatformRequestError;

// One expectation: the detail is compared in full, not as a prefix, and also labels the row in
// failure output.
struct Row {
  OnboardingError error;
  std::string detail;
  ErrorCode code;
};

// Returns the enclosing MI type, not MI::Denied, so the result can be put straight into an
// ApiError or into ApiError::SessionDenied; the table needs both.
MI denied_with_body(std::uint16_t status, std::string body) {
  return MI::Denied{status, std::move(body)};
}

// Every kind and wrapped variant, with its display text and its code.
std::vector<Row> rows() {
  // Payload for the MissingMachineKey row. Its compute_id does not appear in the expected text,
  // which shows only the message.
  PersistedComputeState state;
  state.compute_id = "c1";
  // The wrapper matters as much as the inner error. A bare MI::EpochMismatch{5, 7} gives
  // unexpectedServerResponse, but the same value inside SessionDenied gives identityRejected and
  // adds the recovery advice to the text. Likewise a bare 410 denial is grantRejected, while a 401
  // inside SessionDenied is identityRejected. PlanLimit takes the hint first but shows it last:
  // "Full." followed by "See plans: ...", or "Full." alone when the hint is nullopt.
  return {
      {SI{SI::Unsupported{}}, "this deployment does not offer device sign-in", ErrorCode::signInUnsupported},
      {SI{SI::Transport{"refused"}}, "sign-in transport error: refused", ErrorCode::offline},
      {SI{SI::Protocol{"HTTP 500 Internal Server Error: x"}},
       "sign-in protocol error: HTTP 500 Internal Server Error: x", ErrorCode::unexpectedServerResponse},
      {SI{SI::Expired{}}, "the sign-in request expired before it was approved", ErrorCode::signInExpired},
      {SI{SI::Denied{}}, "the sign-in request was denied", ErrorCode::signInDenied},
      {SI{SI::UnusableOrigin{"ftp://h", "why"}}, "ftp://h is not a usable API origin: why",
       ErrorCode::badServerAddress},
      {SI{SI::OriginMismatch{"https://a", "https://b"}},
       "this API identifies itself as https://a - enroll against that address, not https://b",
       ErrorCode::wrongServerAddress},
      {PR{PR::SessionExpired{}}, "the sign-in expired or was rejected", ErrorCode::signInSessionExpired},
      {PR{PR::NotAllowed{"nope"}}, "not allowed: nope", ErrorCode::notAllowed},
      {PR{PR::TermsNotAccepted{"https://t", "Accept the terms."}}, "Accept the terms.",
       ErrorCode::notAllowed},
      {PR{PR::Transport{"t"}}, "platform transport error: t", ErrorCode::offline},
      {PR{PR::Protocol{"p"}}, "platform protocol error: p", ErrorCode::unexpectedServerResponse},
      {PR{PR::PlanLimit{"See plans: https://c/billing/o/plans?plan=p", "Full."}},
       "Full. See plans: https://c/billing/o/plans?plan=p", ErrorCode::planLimit},
      {PR{PR::PlanLimit{std::nullopt, "Full."}}, "Full.", ErrorCode::planLimit},
      {OnboardingError::NotAccepted{}, "this server did not accept the sign-in", ErrorCode::signInRefused},
      {OnboardingError::NoSignIn{}, "no sign-in is in progress", ErrorCode::signInLost},
      {OnboardingError::NameEmpty{}, "the machine name must not be empty", ErrorCode::nameRequired},
      {ApiError{ApiError::NotEnrolled{}}, "not enrolled: no persisted compute state", ErrorCode::notEnrolled},
      {ApiError{ApiError::AlreadyEnrolled{}},
       "an enrolled identity already exists: recovery, not re-enrollment, repairs a broken identity",
       ErrorCode::alreadyEnrolled},
      {ApiError{ApiError::OriginMismatch{"https://a", "https://b"}},
       "api origin https://a does not match the enrolled origin https://b", ErrorCode::enrolledElsewhere},
      {ApiError{ApiError::SeedUnusable{"bad"}}, "persisted NKey seed is unusable: bad",
       ErrorCode::identityUnusable},
      {ApiError{ApiError::SeedExport{"no seed"}}, "cannot export NKey seed: no seed",
       ErrorCode::identityUnusable},
      {ApiError{ApiError::EpochOutOfRange{}}, "persisted connection epoch is out of range",
       ErrorCode::identityUnusable},
      {ApiError{ApiError::SessionDenied{denied_with_body(403, R"({"code":"organization_suspended"})")}},
       "Organization suspended. Wait for it to resume, or contact support. Velkor retries automatically.",
       ErrorCode::organizationSuspended},
      {ApiError{ApiError::SessionDenied{denied_with_body(401, "expired")}},
       "machine session refresh denied: machine identity denied (HTTP 401): expired. Issue a recovery grant "
       "and "
       "run recovery to repair this identity",
       ErrorCode::identityRejected},
      {ApiError{ApiError::SessionDenied{MI::EpochMismatch{5, 7}}},
       "machine session refresh denied: this machine is at connection epoch 5 and the API at 7. Issue a "
       "recovery "
       "grant and run recovery to repair this identity",
       ErrorCode::identityRejected},
      {ApiError{denied_with_body(410, "used")}, "machine identity denied (HTTP 410): used",
       ErrorCode::grantRejected},
      {ApiError{MI{MI::Transport{"down"}}}, "machine identity transport error: down", ErrorCode::offline},
      {ApiError{MI{MI::RateLimited{"slow", 30}}}, "machine identity rate limited (HTTP 429): slow",
       ErrorCode::offline},
      {ApiError{MI{MI::Protocol{"p"}}}, "machine identity protocol error: p",
       ErrorCode::unexpectedServerResponse},
      {ApiError{MI{MI::EpochMismatch{5, 7}}}, "this machine is at connection epoch 5 and the API at 7",
       ErrorCode::unexpectedServerResponse},
      {ApiError{ApiError::Control{ApiError::ControlFailure::kTransport, "t"}}, "CONTROL transport error: t",
       ErrorCode::offline},
      {ApiError{ApiError::Control{ApiError::ControlFailure::kProtocol, "p"}}, "CONTROL protocol error: p",
       ErrorCode::offline},
      {ApiError{StoreError{StoreError::Backend{"b"}}}, "compute state backend error: b",
       ErrorCode::stateUnreadable},
      {ApiError{StoreError{StoreError::Corrupt{"c"}}}, "compute state is corrupt: c",
       ErrorCode::stateUnreadable},
      {ApiError{StoreError{StoreError::CannotStoreHere{"k"}}}, "compute state cannot be stored here: k",
       ErrorCode::secretStoreUnavailable},
      {ApiError{StoreError{StoreError::MissingMachineKey{"gone", state}}},
       "compute state is missing its machine key: gone", ErrorCode::machineKeyMissing},
  };
}

// Narrows an onboarding error to the sign-in slot's error by visiting the variant and asking, for
// each alternative, whether SignInSlotError can be built from it.
std::optional<client_core::SignInSlotError> as_slot_error(const OnboardingError& error) {
  return std::visit(
      [](const auto& kind) -> std::optional<client_core::SignInSlotError> {
        // Resolved at compile time for each alternative. The discarded branch is not instantiated,
        // so kinds that cannot convert still compile.
        if constexpr (std::is_constructible_v<client_core::SignInSlotError, decltype(kind)>) {
          return client_core::SignInSlotError(kind);
        } else {
          // The slot has no such kind, and the table test then skips its slot checks for the row.
          return std::nullopt;
        }
      },
      error.kind);
}

TEST(OnboardingErrorTable, EveryErrorKindMapsToItsCodeWithItsOwnTextAsDetail) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.detail);
    // Both converters must give the same answer for each row, so a caller may use either without
    // changing what the person sees.
    EXPECT_EQ(command_error_from_enrollment(row.error), (CommandError{row.code, row.detail}));
    EXPECT_EQ(command_error_from_onboarding(row.error), (CommandError{row.code, row.detail}));
    // The sign-in slot's own error answers the same for the kinds it shares, and widens unchanged.
    if (const auto slot_error = as_slot_error(row.error)) {
      EXPECT_EQ(client_core::error_code_of(*slot_error), row.code);
      EXPECT_EQ(slot_error->text(), row.detail);
      // Narrowing and then widening again must give back an equal error, with no field lost on the
      // way.
      EXPECT_EQ(OnboardingError(*slot_error), row.error);
    }
    // Peels one layer at a time; get_if gives null for other kinds. The CannotStoreHere{"k"} row,
    // for example, passes through the enrollment, onboarding, API and store converters and must
    // yield secretStoreUnavailable with the same text from all four.
    if (const auto* api = row.error.get_if<OnboardingError::Api>()) {
      EXPECT_EQ(command_error_from_api(api->error), (CommandError{row.code, row.detail}));
      if (const auto* store = api->error.get_if<ApiError::Store>()) {
        EXPECT_EQ(command_error_from_store(store->error), (CommandError{row.code, row.detail}));
      }
    }
  }
}

// Suspension needs both a 403 status and a JSON body whose top-level code member is the string
// organization_suspended. Anything else tried here falls back to identityRejected, whose text
// tells the person to run recovery.
TEST(OnboardingErrorTable, SuspensionCodeMustBeTopLevelOnA403) {
  // Returns only the code, because the table above already fixes the texts.
  const auto denial = [](std::uint16_t status, std::string body) {
    return command_error_from_api(ApiError::SessionDenied{denied_with_body(status, std::move(body))}).code;
  };
  EXPECT_EQ(denial(403, R"({"code":"organization_suspended","message":"m"})"),
            ErrorCode::organizationSuspended);
  // The right code one level down, inside an error object, does not count.
  EXPECT_EQ(denial(403, R"({"error":{"code":"organization_suspended"}})"), ErrorCode::identityRejected);
  // The body alone is not enough: with status 401 it still means a rejected identity.
  EXPECT_EQ(denial(401, R"({"code":"organization_suspended"})"), ErrorCode::identityRejected);
  // A code of the wrong JSON type must be treated as no match, not as a failure.
  EXPECT_EQ(denial(403, R"({"code":7})"), ErrorCode::identityRejected);
  // The matching JSON follows plain text, so the body as a whole is not JSON. A substring search
  // would wrongly report a suspension here.
  EXPECT_EQ(denial(403, "this API does not serve the route: {\"code\":\"organization_suspended\"}"),
            ErrorCode::identityRejected);
}

}  // namespace
}  // namespace velkor::compute_core
