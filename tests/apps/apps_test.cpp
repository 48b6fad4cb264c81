#include <gtest/gtest.h>

#include "apps/apps.hpp"

namespace kirv::apps {
namespace {

TEST(ValidBundleID, OnlyWhatCanStandInACommandLine) {
  struct Case {
    std::string_view id;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"com.vendor.app", true},
           {"a.b", true},
           {"com.vendor.app-helper_2", true},
           {"app", false},
           {".com.vendor", false},
           {"com.vendor/x", false},
           {"com.vendor app", false},
           {"", false},
           {".", false},
       }) {
    EXPECT_EQ(ValidBundleID(c.id), c.valid) << "\"" << c.id << "\"";
  }
}

}  // namespace
}  // namespace kirv::apps
