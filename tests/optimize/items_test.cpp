/*
 * Checks which maintenance commands the optimize code offers as plan items and which it only shows
 * as text. The first test fills a throwaway folder with do-nothing scripts, points a run's host at
 * it, compares the fields of each planned item and then asks the engine whether it would accept
 * the command. The second pins the titles and sudo lines of the admin list and checks that they
 * share no program name with the runnable commands.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/process.hpp"
#include "engine/engine.hpp"
#include "optimize/optimize.hpp"
#include "testkit/testkit.hpp"

namespace kirv::optimize {
namespace {

// A run whose host finds programs only in bin.
env::Env inBin(const std::string& home, const std::string& bin) {
  env::Env e = env::New(home);
  auto h = std::make_shared<env::Host>(env::SystemHost());
  // The name is looked up as a path inside bin, so a qlmanage elsewhere on the machine does not
  // count as installed. A failed lookup is passed on as ErrNotFound, whatever its cause.
  h->LookPath = [bin](std::string_view name) -> Result<std::string> {
    auto found = proc::LookPath(bin + "/" + std::string(name));
    if (!found) return Fail(Error(proc::ErrNotFound));
    return found;
  };
  e.Host = std::move(h);
  return e;
}

TEST(Items, OneSafeCommandPerResetWhoseProgramIsFound) {
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::vector<std::string>> commands;  // "BIN" stands for the fakes' folder
  };
  // A missing program drops just its own item: with atsutil alone the list has one entry, now at
  // index 0, and with nothing installed it is empty.
  const std::vector<Case> cases = {
      {{"qlmanage", "atsutil"}, {{"BIN/qlmanage", "-r", "cache"}, {"BIN/atsutil", "databases", "-removeUser"}}},
      {{"atsutil"}, {{"BIN/atsutil", "databases", "-removeUser"}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.size());
    testkit::TempDir tmp;
    std::string bin = tmp / "bin";
    testkit::MakeDirs(tmp / "home");
    testkit::MakeDirs(bin);
    for (const std::string& p : c.installed) testkit::WriteFile(bin + "/" + p, "#!/bin/sh\nexit 0\n", 0755);
    env::Env e = inBin(tmp / "home", bin);
    std::vector<plan::Item> items = Items(e);
    // An ASSERT, because the loop below indexes c.commands with the positions of items.
    ASSERT_EQ(items.size(), c.commands.size());
    for (size_t i = 0; i < items.size(); i++) {
      const plan::Item& it = items[i];
      std::vector<std::string> want = c.commands[i];
      // Swaps the three letters BIN for the real folder: "BIN/qlmanage" keeps "/qlmanage" and
      // becomes bin + "/qlmanage".
      want[0] = bin + want[0].substr(3);
      EXPECT_EQ(static_cast<const std::vector<std::string>&>(it.Command), want);
      EXPECT_EQ(it.Source, "optimize");
      EXPECT_EQ(it.Path, want[0]);
      EXPECT_EQ(it.Bytes, 0);
      EXPECT_EQ(it.Risk, rules::kSafe);
      EXPECT_TRUE(it.Regenerates);
      EXPECT_EQ(it.Action, rules::kOfficialCommand);
      EXPECT_EQ(it.Identity, *plan::IdentityOf(want[0]));
      // The text is picked by program name, not by i, since atsutil is items[0] when qlmanage is
      // missing.
      EXPECT_EQ(it.Explain, path::Base(want[0]) == "qlmanage" ? actions[0].explain : actions[1].explain);
      EXPECT_TRUE(engine::WouldRun(e, it, {}, optimize::CommandShapes()));
    }
  }
}

TEST(Admin, TwoResetsThatAreOnlyShown) {
  ASSERT_EQ(admin.size(), 2u);
  EXPECT_EQ(admin[0].Title, "Flush the DNS cache");
  EXPECT_EQ(admin[0].Command, "sudo dscacheutil -flushcache; sudo killall -HUP mDNSResponder");
  EXPECT_EQ(admin[1].Title, "Rebuild the Spotlight index");
  EXPECT_EQ(admin[1].Command, "sudo mdutil -E /");
  // Neither is a line the engine would run.
  for (const AdminAction& a : admin)
    for (const auto& line : Commands()) EXPECT_EQ(a.Command.find(line[0]), std::string::npos);
}

}  // namespace
}  // namespace kirv::optimize
