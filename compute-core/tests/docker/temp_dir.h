#pragma once

// A fresh private directory per test, and small file helpers.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/scratch_dir.h"

namespace velkor::compute_core::docker::test {

// The tests' one temporary directory helper, under the name these tests use.
using TempDir = ::velkor::testing::ScratchDir;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velkor::compute_core::docker::test
