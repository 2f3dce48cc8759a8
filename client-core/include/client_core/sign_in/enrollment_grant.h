// Asking the platform for an enrolment grant with the person's sign-in, the first step of enrolling
// this machine in a workspace that the directory offered.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client_core/platform_request.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in/sign_in_slot.h"

namespace velkor::client_core {

// The plans link of a plan-limit failure: only against the built-in API origin (trailing '/'
// ignored), where the built-in console is the matching one; then the console and the organization.
std::optional<PlansContext> enrollment_plans_context(std::string_view api_origin, std::string_view org_id);

// POSTs {"name": machine_name} to the workspace's compute-enrollment-grants route with the access
// token as bearer and answers the issued grant token. `machine_name` is sent as given (the command
// trims it and refuses an empty one); the organization and workspace ids each go into the path as
// one percent-encoded segment. Failures follow the sign-in path, with the plans context above.
// Neither the access token nor the grant token ever appears in an error text.
boost::asio::awaitable<std::expected<std::string, PlatformRequestError>> request_enrollment_grant(
    SignedInCredential credential, std::string org_id, std::string workspace_id, std::string machine_name);

}  // namespace velkor::client_core
