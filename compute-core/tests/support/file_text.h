#pragma once

// Whole files as text, for tests that plant a file or read back what was written.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velkor::compute_core::test_support {

// Replaces the file's contents with `text` (the directory must exist).
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The file's contents; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velkor::compute_core::test_support
