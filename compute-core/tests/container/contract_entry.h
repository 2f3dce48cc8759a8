/*
 * Builds a contract entry for tests in one call; the fields it does not take keep the defaults of
 * RuntimeContractEntry, so a test that needs a kind, ports or a workload sets them afterwards.
 */
#pragma once

// A runtime contract entry with the members network convergence reads.

#include <optional>
#include <string>
#include <vector>

#include "compute_core/contract/contract.h"

namespace velkor::compute_core::docker::test {

inline RuntimeContractEntry contract_entry(std::string id, bool isolated,
                                           std::vector<std::string> attach = {},
                                           std::optional<std::string> slug = std::nullopt) {
  RuntimeContractEntry e;
  e.instance_id = std::move(id);
  e.isolated = isolated;
  e.attach = std::move(attach);
  e.slug = std::move(slug);
  return e;
}

}  // namespace velkor::compute_core::docker::test
