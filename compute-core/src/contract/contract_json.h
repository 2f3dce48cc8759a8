// The contract reader over JSON the strict reader has parsed: what the runtime sync hands the
// platform request as its decoder.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "compute_core/contract/contract.h"

namespace velkor::compute_core {

std::expected<RuntimeContract, std::string> read_runtime_contract_json(const nlohmann::json& value);

}  // namespace velkor::compute_core
