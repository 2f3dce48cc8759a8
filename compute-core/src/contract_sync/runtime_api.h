// The machine-path calls of the runtime API (contract, runtime report, placement): each answer
// carries `protocolVersion`, and any value but the one this agent speaks refuses the answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client_core/api_origin.h"
#include "client_core/machine_identity_error.h"
#include "client_core/platform_request.h"
#include "compute_core/contract/contract.h"

namespace velkor::compute_core {

inline client_core::MachineIdentityError unsupported_runtime_version(std::uint32_t version) {
  return client_core::MachineIdentityError::Protocol{"unsupported runtime protocol version " +
                                                     std::to_string(version)};
}

// `platform_request` whose record (with a `protocol_version` member) must be of this protocol.
template <class Decode>
boost::asio::awaitable<
    std::expected<client_core::detail::DecodedRecord<Decode>, client_core::MachineIdentityError>>
runtime_api_request(client_core::ApiClient api, client_core::PlatformCall call, Decode decode) {
  auto record = co_await client_core::platform_request(std::move(api), std::move(call), std::move(decode));
  if (record && record->protocol_version != kRuntimeProtocolVersion) {
    co_return std::unexpected(unsupported_runtime_version(record->protocol_version));
  }
  co_return record;
}

}  // namespace velkor::compute_core
