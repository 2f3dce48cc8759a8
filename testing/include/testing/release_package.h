#pragma once

// Program packages as a release server offers them: zip archives made in memory, and a stand-in for a
// new build that records how it was started.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

// A zip archive holding `entries` (name, bytes); throws std::runtime_error when libzip fails.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& entries);

// A shell script that writes its arguments, one per line, to `record` (created even when there are
// none).
std::string recording_script(const std::filesystem::path& record);

}  // namespace velkor::testing
