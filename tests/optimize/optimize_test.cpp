/*
 * Pins the JSON of an admin action as one exact string, so a renamed, added or reordered key fails
 * the test.
 */
#include <gtest/gtest.h>

#include "optimize/optimize.hpp"

namespace kirv::optimize {
namespace {

TEST(AdminAction, JSONKeysInFieldOrder) {
  AdminAction a{"Rebuild the Spotlight index", "sudo mdutil -E /", "Erases the index."};
  EXPECT_EQ(json::Encode(ToJSON(a)),
            R"({"title":"Rebuild the Spotlight index","command":"sudo mdutil -E /","explain":"Erases the index."})");
}

}  // namespace
}  // namespace kirv::optimize
