#pragma once

// A fresh private directory per test, and small file helpers.

#include "support/file_text.h"
#include "testing/scratch_dir.h"

namespace velkor::compute_core::docker::test {

// The tests' one temporary directory helper, under the name these tests use.
using TempDir = ::velkor::testing::ScratchDir;

using test_support::read_text;
using test_support::write_text;

}  // namespace velkor::compute_core::docker::test
