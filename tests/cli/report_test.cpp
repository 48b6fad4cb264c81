// The list of skipped paths and the reasons behind them.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

// Checks the text writeSkips prints for a mixed list of skipped paths, and the lookup protectWhy
// builds to turn a detail such as "protected:mail" into a readable reason. The first test passes
// in a small lookup of its own, so its expected text does not depend on the real reasons.
TEST(Report, WriteSkips) {
  // Deliberately not in print order: groups come out in a fixed order, neither by input nor by
  // count. Four paths in use give three lines and "1 more".
  std::vector<plan::Skip> skips = {
      {"/h/a", "r1", plan::kRequires, "not moved because /h/b was not moved"},
      {"/h/p1", "r1", plan::kProtected, "protected:mail"},
      {"/h/p2", "r1", plan::kProtected, "protected:unknown-id"},
      {"/h/d", "r2", plan::kDuplicate, "covered by item 0001 (/h)"},
      {"/h/i1", "r2", plan::kInUse, "open in x (pid 1)"},
      {"/h/i2", "r2", plan::kInUse, "open in x (pid 2)"},
      {"/h/i3", "r2", plan::kInUse, "open in x (pid 3)"},
      {"/h/i4", "r2", plan::kInUse, "open in x (pid 4)"},
  };
  // An empty reason makes the raw detail appear instead, as for /h/p2.
  ReasonFunc why = [](std::string_view d) -> std::string { return d == "protected:mail" ? "Your mail" : ""; };
  StringWriter w;
  writeSkips(w, output::Style(false), "/h", "Not touched", skips, why, false);
  EXPECT_EQ(w.str(),
            "\nNot touched\n"
            "  2 protected \u2014 on Kirv's protection list\n"
            "    ~/p1 (Your mail)\n"
            "    ~/p2 (protected:unknown-id)\n"
            "  4 in use \u2014 open in a program, or used very recently\n"
            "    ~/i1 (open in x (pid 1))\n"
            "    ~/i2 (open in x (pid 2))\n"
            "    ~/i3 (open in x (pid 3))\n"
            "    \u2026 and 1 more\n"
            "  1 duplicate \u2014 already covered by another item\n"
            "    ~/d\n"
            "  1 requires\n"
            "    ~/a (not moved because /h/b was not moved)\n");
  StringWriter none;
  // With no skips even the heading is left out.
  writeSkips(none, output::Style(false), "/h", "Not touched", {}, why, false);
  EXPECT_EQ(none.str(), "");
}

TEST(Report, ProtectWhyUsesTheEntryReason) {
  testkit::TempDir dir;
  env::Env e = env::New(dir.path());
  auto why = protectWhy(e);
  ASSERT_TRUE(why) << why.error().Message();
  EXPECT_EQ((*why)("whitelisted:/x"), "");
  EXPECT_EQ((*why)("protected:no-such-entry"), "");
  EXPECT_EQ((*why)("protected:jetbrains"), "JetBrains IDE settings, DataGrip data sources and consoles");
  // The language is changed on the Env, then a new lookup is built from it.
  e.Lang = "de";
  auto de = protectWhy(e);
  ASSERT_TRUE(de);
  EXPECT_EQ((*de)("protected:jetbrains"), "Einstellungen der JetBrains-IDEs, Datenquellen und Konsolen von DataGrip");
}

}  // namespace
}  // namespace kirv::cli
