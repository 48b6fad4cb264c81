// The age cut-off of the finders' commands (large, installer, messages) is
// measured from the clock of the run's host, not from the process's.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/finders_fixture.hpp"

namespace kirv::cli {
namespace {

using testing::changedAgo;
using testing::days;
using testing::Outcome;

class FinderClock : public testing::FinderHome {
 protected:
  // The paths listed in the data of a --json run, or in the plan it prints.
  std::vector<std::string> listed(const Args& args) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    const json::Value doc = r.doc();
    const json::Value& items = doc.contains("data") ? doc["data"]["items"] : doc["items"];
    for (const json::Value& it : items) out.push_back(it["path"].get<std::string>());
    return out;
  }
};

TEST_F(FinderClock, AnItemsAgeIsMeasuredFromTheRunsClock) {
  struct Case {
    const char* name;
    std::string file;
    Args args;
  } cases[] = {
      {"large", "Documents/film.mov", {"large", "--json", "--min-size", "1KB", "--older-than", "90d"}},
      {"installer", "Downloads/Zoom.pkg", {"installer", "--plan", "-", "--older-than", "90d"}},
      {"messages",
       "Library/Messages/Attachments/ab/photo.heic",
       {"messages", "--json", "--min-size", "1KB", "--older-than", "90d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = file(c.file, std::string(20000, 'x'));
    changedAgo(p, days(10));
    // Ten days old by the process's clock: too young.
    open.host->Now = SystemNow;
    EXPECT_EQ(listed(c.args), std::vector<std::string>{});
    // A run whose clock reads a year later finds it old enough.
    open.host->Now = [] { return SystemNow() + days(365); };
    EXPECT_EQ(listed(c.args), std::vector<std::string>{p});
    std::filesystem::remove(p);
  }
}

}  // namespace
}  // namespace kirv::cli
