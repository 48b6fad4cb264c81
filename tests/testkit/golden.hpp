// Comparing a report with its expected text under tests/golden/. After an
// intended change, run the test with KIRV_UPDATE_GOLDEN=1 to rewrite the
// files, and review the diff before committing.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::testkit {

// name is relative to tests/golden/.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  std::string file = std::string(KIRV_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = std::getenv("KIRV_UPDATE_GOLDEN");
  if (update && *update) {
    WriteFile(file, got, 0644);
    return;
  }
  EXPECT_EQ(got, ReadFile(file)) << "golden file " << file << " differs; KIRV_UPDATE_GOLDEN=1 rewrites it";
}

}  // namespace kirv::testkit
