// The directory read after a device sign-in: who the person is and which workspaces they may enrol
// this machine into. One page of organizations and one page of workspaces per organization.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/platform_request_error.h"
#include "client_core/sign_in/sign_in_outcome.h"

namespace velkor::client_core {

// The page size asked for on both listings; what lies beyond shows only in `more_workspaces_exist`.
inline constexpr std::size_t kDirectoryPageSize = 100;
// Workspace requests in flight at once: a page of 100 organizations must not open 100 connections.
inline constexpr std::size_t kMaxWorkspaceRequestsInFlight = 8;

// Reads the user, the first page of organizations and, for each of those, the first page of
// workspaces, with `access_token` as bearer; the user request runs alongside the listings and the
// workspace requests run up to kMaxWorkspaceRequestsInFlight at once. The first failing request ends
// the load and abandons the others; cancelling the awaiting task abandons every request in flight.
boost::asio::awaitable<std::expected<SignInDirectory, PlatformRequestError>> load_sign_in_directory(
    ApiClient platform, std::string access_token);

}  // namespace velkor::client_core
