// kirv doctor from the outside. The machine's own answers (macOS version,
// Full Disk Access, free space) vary, so only the shape is fixed here; the
// texts of every failure are checked in-process with injected answers.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

TEST(DoctorCommand, SixChecksAndExitZero) {
  Home h;
  h.FakeIdleMac();
  Result r = h.Run({"doctor", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["command"], "doctor");
  const json::Value& checks = (*doc)["data"]["checks"];
  std::vector<std::string> ids;
  for (const json::Value& c : checks) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"full_disk_access", "state_dir", "same_volume", "macos_version", "lsof",
                                           "free_space"}));
  // A fresh home: the state folder is made on first use, on the home volume.
  EXPECT_EQ(checks[1]["ok"], true);
  EXPECT_EQ(checks[1]["detail"], h.state() + " does not exist yet; Kirv will create it.");
  EXPECT_EQ(checks[2]["ok"], true);
  EXPECT_EQ(checks[4]["detail"], h.bin() + "/lsof");
}

TEST(DoctorCommand, ForPeople) {
  Home h;
  h.env["PATH"] = "/nonexistent";
  h.env["KIRV_HOME"] = h.home() + "/file";
  testkit::WriteFile(h.home() + "/file", "x");
  Result r = h.Run({"doctor"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\u2717 Kirv state folder\n    " + h.home() + "/file exists but is not a folder.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\u2717 lsof\n    lsof was not found on PATH. Kirv uses it to see which files are open.\n"
                       "    Fix: Make sure /usr/sbin is on your PATH.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" checks need attention.\n"), std::string::npos) << r.out;
}

TEST(DoctorCommand, ArgumentsRefused) {
  Home h;
  Result r = h.Run({"doctor", "now"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kirv::e2e
