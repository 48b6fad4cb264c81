// The jobs without a command line: a library caller plans, applies and
// undoes a clean on a home folder, and a session reads each file once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "engine/engine.hpp"
#include "fsop/fsop.hpp"
#include "jobs/jobs.hpp"
#include "testkit/testkit.hpp"

namespace kirv::jobs {
namespace {

// A home folder with two Chrome caches, one of them whitelisted, settings
// and an active-rules file; lsof and ps answered from memory, nobody
// holding anything open.
class Jobs : public ::testing::Test {
 protected:
  Jobs() {
    testkit::MakeDirs(tmp_ / "home", 0755);
    e = env::New(tmp_ / "home");
    e.StateDir = tmp_ / "state";
    e.ConfigFile = path::Join({e.Home, ".config/kirv/kirv.toml"});
    e.ProtectExtra = ProtectExtra;
    auto host = std::make_shared<env::Host>(env::SystemHost());
    host->Run = [](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
      if (c.Program != "lsof" && c.Program != "ps") return proc::Run(ctx, c);
      proc::Output out;
      out.ExitCode = 0;
      out.StdoutBytes = c.Program == "ps" ? "  1 /sbin/launchd\n" : "";
      return out;
    };
    e.Host = host;
    testkit::WriteFile(e.ConfigFile, "profile = \"standard\"\n");
    testkit::WriteFile(path::Join({e.StateDir, "rules/active"}), "embedded\n");
    testkit::WriteFile(e.WhitelistFile(), "~/Library/Caches/Google/Chrome/Kept/Cache\n");
    testkit::WriteFile(cache, std::string(4096, 'x'));
    testkit::WriteFile(kept, "kept");
  }

  testkit::TempDir tmp_;
  env::Env e;
  std::string cache = tmp_ / "home/Library/Caches/Google/Chrome/Default/Cache/data_1";
  std::string kept = tmp_ / "home/Library/Caches/Google/Chrome/Kept/Cache/data_1";
};

const plan::Item* itemAt(const plan::Plan& p, const std::string& dir) {
  for (const plan::Item& it : p.Items)
    if (it.Path == dir) return &it;
  return nullptr;
}

TEST_F(Jobs, CleanPlansAppliesAndUndoesWithoutACommand) {
  Session s(e);
  Context ctx = Context::Background();
  const std::string dir = path::Dir(cache);
  auto planned = PlanClean(ctx, s, CleanSelection{"moderate", {}, {}}, {});
  ASSERT_TRUE(planned) << planned.error().Message();
  const plan::Item* it = itemAt(*planned, dir);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->Source, "chrome.cache");
  EXPECT_TRUE(it->Selected);
  // The whitelisted cache is a skip, never an item.
  EXPECT_EQ(itemAt(*planned, path::Dir(kept)), nullptr);
  bool whitelisted = false;
  for (const plan::Skip& sk : planned->Skipped)
    whitelisted = whitelisted || (sk.Path == path::Dir(kept) && sk.Reason == plan::kWhitelisted);
  EXPECT_TRUE(whitelisted);

  config::Config cfg = *s.Settings();
  engine::Options o = engine::DefaultOptions();
  o.MaxAge = cfg.MaxAge;
  o.MaxBytes = cfg.MaxBytes;
  o.Protect = *s.Protection();
  auto applied = engine::Apply(ctx, s.Env(), *planned, o);
  ASSERT_TRUE(applied) << applied.error().Message();
  ASSERT_FALSE(applied->Err) << applied->Err->Message();
  ASSERT_EQ(applied->Result.Moved.size(), 1u);
  EXPECT_FALSE(testkit::Exists(cache));
  EXPECT_TRUE(testkit::Exists(kept));

  fsop::RestoreResult back = fsop::Restore(s.Env(), applied->Result.RunID);
  ASSERT_FALSE(back.Err) << back.Err->Message();
  ASSERT_EQ(back.Items.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(cache), std::string(4096, 'x'));
}

TEST_F(Jobs, CleanSelectsAsTheSelectionSays) {
  struct Case {
    std::string name;
    CleanSelection sel;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"up to safe", {"safe", {}, {}}, true},
      {"only its category", {"moderate", {"browsers"}, {}}, true},
      {"only another rule", {"risky", {"firefox.cache"}, {}}, false},
      {"its rule excluded", {"moderate", {}, {"chrome.cache"}}, false},
      {"its category excluded", {"moderate", {"chrome.cache"}, {"browsers"}}, false},
  };
  for (const Case& c : cases) {
    auto planned = PlanClean(Context::Background(), Session(e), c.sel, {});
    ASSERT_TRUE(planned) << c.name;
    const plan::Item* it = itemAt(*planned, path::Dir(cache));
    ASSERT_NE(it, nullptr) << c.name;
    EXPECT_EQ(it->Selected, c.selected) << c.name;
  }
}

// What a session read stays what the run sees: a file changed after its
// first reading is not read again, by the session or by the protection
// list of its Env.
TEST_F(Jobs, ASessionReadsEachFileOnce) {
  Session s(e);
  ASSERT_TRUE(s.Settings());
  ASSERT_TRUE(s.Rules());
  auto protection = s.Protection();
  ASSERT_TRUE(protection);
  auto before = ScanClean(Context::Background(), s, {});
  ASSERT_TRUE(before);

  testkit::WriteFile(e.ConfigFile, "profile = \"aggressive\"\n[whitelist]\npaths = [\"~/Library/Caches\"]\n");
  testkit::WriteFile(path::Join({e.StateDir, "rules/active"}), "../elsewhere\n");
  testkit::WriteFile(e.WhitelistFile(), "~/Library\n");

  EXPECT_EQ(s.Settings()->Profile, "standard");
  EXPECT_EQ(s.Rules()->Warning, "");
  EXPECT_EQ(s.Protection()->get(), protection->get());
  auto after = ScanClean(Context::Background(), s, {});
  ASSERT_TRUE(after);
  EXPECT_NE(itemAt(*after, path::Dir(cache)), nullptr);

  // A new session reads the files as they are now.
  Session fresh(e);
  EXPECT_EQ(fresh.Settings()->Profile, "aggressive");
  EXPECT_NE(fresh.Rules()->Warning, "");
  auto now = ScanClean(Context::Background(), fresh, {});
  ASSERT_TRUE(now);
  EXPECT_EQ(itemAt(*now, path::Dir(cache)), nullptr);
}

}  // namespace
}  // namespace kirv::jobs
