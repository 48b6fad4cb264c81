// The numbered pick flows through a small stand-in command: three files
// listed largest first, one path the engine refuses, and either flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/seam.hpp"
#include "cli/home_fixture.hpp"
#include "cli/picks.hpp"
#include "engine/engine.hpp"
#include "plan/plan.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class PickFlows : public testing::Home {
 protected:
  PickFlows() {
    a = file("stuff/a.bin", std::string(10000, 'a'));
    b = file("stuff/b.bin", std::string(30000, 'b'));
    c = file("stuff/c.bin", std::string(20000, 'c'));
    guarded = file(".claude.json", "{}");
  }

  // Runs the stand-in: "found" or "listed", over the given paths in display
  // order (largest first when all three).
  testing::Outcome stand(const std::string& flow, std::vector<std::string> shown, Args args, std::string input = "") {
    struct State {
      CleanupFlags flags;
      std::string pick;
      bool pickAll = false;
    };
    // The flags write into this state when the arguments are parsed, which is after this code has
    // set them up. The Run function holds the shared pointer too, so the addresses given to the
    // flags stay valid.
    auto st = std::make_shared<State>();
    auto cmd = std::make_unique<Command>();
    cmd->Use = "stand";
    st->flags.addPlanFlag(*cmd);
    st->flags.addApplyFlags(*cmd);
    if (flow == "listed")
      addListedPickFlags(*cmd, &st->pick, &st->pickAll, "item");
    else
      cmd->Flags().String(&st->pick, "pick", "", "", "move these numbers from the list, e.g. 1,3,5 or 2-4");
    bool listed = flow == "listed";
    // Copies risk at this moment, so a test that wants another risk has to set it before it calls
    // stand().
    cmd->Run = [st, listed, shown, risk = risk](Command& self, const Args&) -> Status {
      // The steps sit in an inner function so that each KIRV_TRY returns to one place, and
      // finish() gets every outcome, good or bad.
      auto body = [&]() -> Status {
        // Picks and flags are checked before the environment is loaded and the items are planned,
        // so a misuse ends the run early. Whether a number is within the list can be told only
        // later, once the list is known.
        PickList picks = KIRV_TRY(listed ? listedPicks(self, st->pick, st->pickAll) : foundPicks(self, st->pick));
        KIRV_TRY(listed ? checkListedFlags(self, st->flags, picks) : checkFoundFlags(self, st->flags, picks));
        env::Env env = KIRV_TRY(loadEnv(self));
        std::vector<plan::Item> items;
        for (const std::string& p : shown) {
          auto it = KIRV_TRY(finders::newItem(self.Ctx(), "stand", p, rules::Risk::Parse(risk), false, "a stand-in"));
          items.push_back(*it);
        }
        plan::Plan p = KIRV_TRY(engine::Plan(self.Ctx(), env, "stand", items));
        // Drops the paths the engine refused and keeps the display order of the rest. Numbering
        // starts after this step: all() gives b, c, guarded, a, and the file a becomes number 3,
        // not 4.
        std::vector<std::string> paths = keepFound(p, shown, [](const std::string& s) { return s; });
        // Takes copies of the paths and the environment, so it does not depend on the locals of
        // this function. The printed numbers start at 1.
        ShowFunc show = [paths, env](Writer& w) {
          if (paths.empty()) w.Put("Nothing found.\n");
          for (size_t i = 0; i < paths.size(); ++i)
            w.Put(fmt::format("{}  {}\n", i + 1, output::Tilde(env.Home, paths[i])));
        };
        json::Value data = {{"items", paths}};
        // Only the listed flow has --pick-all, so only runListed is told about it; under "found"
        // pickAll stays false.
        if (listed) return runListed(self, "stand", env, p, paths, picks, st->pickAll, st->flags, show, data);
        return runFound(self, "stand", env, p, paths, picks, st->flags, show, data);
      };
      return finish(self, "stand", body());
    };
    auto root = newRootCmd();
    root->AddCommand(std::move(cmd));
    bindRunSetup(*root, setup());
    StringReader in(std::move(input));
    StringWriter out, err;
    args.insert(args.begin(), "stand");
    int code = runTree(std::move(root), Context::Background(), args, in, out, err);
    return {code, out.str(), err.str()};
  }

  // The refused path stands before a on purpose for the numbering: if it were counted, a would be
  // 4.
  std::vector<std::string> all() const { return {b, c, guarded, a}; }
  // Gives the files still in place, always in the order a, b, c, which is the order the tests
  // compare with.
  std::vector<std::string> left() const {
    std::vector<std::string> in;
    for (const std::string& p : {a, b, c})
      if (fs::exists(p)) in.push_back(p);
    return in;
  }

  std::string a, b, c, guarded;
  // The risk of the stand-in's items: risky, as in every finder that
  // numbers its list.
  std::string risk = "risky";
};

TEST_F(PickFlows, WithoutPicksTheListTheSkipsAndNothingMoves) {
  for (const std::string flow : {"found", "listed"}) {
    SCOPED_TRACE(flow);
    // --yes and --permanent without picks only list.
    testing::Outcome r = stand(flow, all(), {"--yes", "--permanent"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("1  ~/stuff/b.bin\n2  ~/stuff/c.bin\n3  ~/stuff/a.bin\n\nNot shown\n"));
    EXPECT_THAT(r.out, HasSubstr("~/.claude.json"));
    // The closing hint differs by flow: "found" has no --pick-all and points to kirv analyze
    // instead.
    EXPECT_THAT(r.out, HasSubstr(flow == "found" ? "\nNothing was changed. Pick with --pick 1,3, or mark them in kirv "
                                                   "analyze.\n"
                                                 : "\nNothing was changed. Pick with --pick 1,3 or --pick-all.\n"));
    EXPECT_EQ(left().size(), 3u);
  }
}

TEST_F(PickFlows, JSONWithoutPicksIsTheListDocument) {
  testing::Outcome r = stand("found", all(), {"--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  json::Value doc = r.doc();
  EXPECT_EQ(doc["command"], "stand");
  // The data holds the same list that people see, in display order and without the refused path.
  EXPECT_EQ(doc["data"]["items"], json::Value({b, c, a}));

  // A pick makes the run one that moves files, and that needs a yes. Under --json no question can
  // be asked, so it ends with code 2 before anything moves.
  testing::Outcome ask = stand("found", all(), {"--json", "--pick", "1"});
  EXPECT_EQ(ask.code, 2);
  EXPECT_EQ(ask.doc()["error"]["message"],
            "--json cannot ask for confirmation; add --yes, or use --plan FILE to only write the plan");
  EXPECT_EQ(left().size(), 3u);
}

// Numbers follow the display order, not the plan's ids (path order); only
// the picked paths move, even when the engine had selected every item.
TEST_F(PickFlows, PickedNumbersMoveThoseAlone) {
  risk = "moderate";  // so that the engine selects every item itself
  // The letters in gone name the files that must have moved. With b, c, a as 1, 2, 3, the pick
  // "3,1" means a and b, "2-3" means c and a, and "1,1" means b once.
  struct Case {
    std::string flow, pick;
    std::vector<std::string> gone;
  };
  std::vector<Case> cases = {{"found", "2", {"c"}},
                             {"listed", "2", {"c"}},
                             {"found", "3,1", {"a", "b"}},
                             {"found", "1,1", {"b"}},
                             {"listed", "2-3", {"a", "c"}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.flow + " --pick " + tc.pick);
    testing::Outcome r = stand(tc.flow, all(), {"--pick", tc.pick, "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The count is of items, not of numbers typed: "1,1" must report "1 item".
    EXPECT_THAT(r.out,
                HasSubstr(fmt::format("Moved {} (", output::Plural(static_cast<int64_t>(tc.gone.size()), "item"))));
    std::map<std::string, std::string> byName = {{"a", a}, {"b", b}, {"c", c}};
    // Looks at all three files, so a file moved without being picked fails the case as well.
    for (const auto& [name, path] : byName) {
      bool gone = std::find(tc.gone.begin(), tc.gone.end(), name) != tc.gone.end();
      EXPECT_EQ(fs::exists(path), !gone) << name;
    }
    EXPECT_TRUE(fs::exists(guarded));
    // Put everything back for the next case.
    ASSERT_EQ(run({"undo", "--last"}).code, 0);
  }
}

TEST_F(PickFlows, OnePickShowsThatItemAndAsksOnce) {
  // The list of what would move goes to stdout and the question to stderr. After a pick that list
  // holds c alone, and the answer "n" ends the run with code 2.
  testing::Outcome no = stand("found", all(), {"--pick", "2"}, "n\n");
  EXPECT_EQ(no.code, 2);
  EXPECT_THAT(no.out, HasSubstr("stuff/c.bin"));
  EXPECT_THAT(no.out, Not(HasSubstr("stuff/b.bin")));
  EXPECT_THAT(no.err, HasSubstr("Move 1 item ("));
  EXPECT_EQ(left().size(), 3u);

  testing::Outcome yes = stand("found", all(), {"--pick", "2"}, "y\n");
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(left(), (std::vector<std::string>{a, b}));
}

TEST_F(PickFlows, PickErrors) {
  struct Case {
    std::string flow;
    std::vector<std::string> shown;
    Args args;
    std::string err;
  };
  // A number is checked against the list after refusals, so a list made of the guarded path alone
  // has 0 items. With "2,9" the error names the 9, the number that does not fit. Giving both pick
  // flags is an error even for an empty list.
  std::vector<Case> cases = {
      {"found", all(), {"--pick", "5", "--yes"}, "kirv: --pick 5: the list has 3 items\n"},
      {"listed", all(), {"--pick", "2,9", "--yes"}, "kirv: --pick 9: the list has 3 items\n"},
      {"found", {}, {"--pick", "1", "--yes"}, "kirv: --pick 1: the list has 0 items\n"},
      {"found", {guarded}, {"--pick", "1", "--yes"}, "kirv: --pick 1: the list has 0 items\n"},
      {"found",
       all(),
       {"--pick", "x"},
       "kirv: --pick: \"x\" is not an item number; use numbers like 1,3,5 or a range "
       "like 2-4\n"},
      {"found", all(), {"--plan", "out.json"}, "kirv: --plan needs --pick: choose the items first\n"},
      {"listed", all(), {"--pick", "1", "--pick-all"}, "kirv: use --pick or --pick-all, not both\n"},
      {"listed", {}, {"--pick", "1", "--pick-all"}, "kirv: use --pick or --pick-all, not both\n"},
      {"listed",
       all(),
       {"--pick-all", "--plan", "-", "--permanent"},
       "kirv: --plan changes nothing, so --permanent has no effect; give --permanent to apply or to the command that "
       "applies the plan\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.flow + " " + fmt::format("{}", fmt::join(tc.args, " ")));
    testing::Outcome r = stand(tc.flow, tc.shown, tc.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, tc.err);
    // The three files are on disk whichever paths the case listed, so the count is the same for
    // the empty lists.
    EXPECT_EQ(left().size(), 3u);
  }
}

TEST_F(PickFlows, ListedFlowOnAnEmptyListIgnoresPicks) {
  // In the found flow the same pick on an empty list is an error; here the run ends well with the
  // empty list shown.
  for (Args args : {Args{"--pick", "1", "--yes"}, Args{"--pick-all", "--yes"}}) {
    testing::Outcome r = stand("listed", {guarded}, args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Nothing found.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Nothing was changed.")));
    EXPECT_TRUE(fs::exists(guarded));
  }
}

TEST_F(PickFlows, PickAllMovesEveryListedItem) {
  testing::Outcome r = stand("listed", all(), {"--pick-all", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(left().empty());
  // The refused path was never on the list, so picking all of it does not reach that file.
  EXPECT_TRUE(fs::exists(guarded));
}

TEST_F(PickFlows, ListedPlanWithoutPicksSelectsNothing) {
  // The listed flow writes a plan without any pick, whereas the found flow turns --plan away until
  // something is chosen.
  testing::Outcome r = stand("listed", all(), {"--plan", at("out.json")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("1  ~/stuff/b.bin\n"));
  EXPECT_THAT(r.out, HasSubstr(": 0 items (0 B) selected. Nothing was changed.\n"));
  auto p = plan::Read(testkit::ReadFile(at("out.json")));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Items.size(), 3u);
  // The plan still carries all three items, but none is marked for moving.
  for (const plan::Item& it : p->Items) EXPECT_FALSE(it.Selected) << it.Path;
  EXPECT_EQ(left().size(), 3u);
}

// --plan -: stdout is the plan document alone, and kirv apply takes it.
TEST_F(PickFlows, PlanToStdoutIsThePlanAloneAndApplies) {
  testing::Outcome unpicked = stand("listed", all(), {"--plan", "-"});
  EXPECT_EQ(unpicked.code, 0) << unpicked.err;
  // The whole of stdout has to parse as a plan, so one stray line would fail here. The list and
  // the refusals go to stderr instead.
  ASSERT_TRUE(plan::Read(unpicked.out)) << unpicked.out;
  EXPECT_THAT(unpicked.err, HasSubstr("1  ~/stuff/b.bin\n"));
  EXPECT_THAT(unpicked.err, HasSubstr("Not shown"));

  for (const std::string flow : {"found", "listed"}) {
    SCOPED_TRACE(flow);
    testing::Outcome r = stand(flow, all(), {"--pick", "3", "--plan", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto p = plan::Read(r.out);
    ASSERT_TRUE(p) << r.out;
    // Feeds the document to apply as its input, the way a shell pipe would. Number 3 is a, so b
    // and c are left.
    testing::Outcome applied = run({"apply", "-", "--yes"}, r.out);
    EXPECT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(left(), (std::vector<std::string>{b, c}));
    // The second flow needs all three files back in place.
    ASSERT_EQ(run({"undo", "--last"}).code, 0);
  }
}

TEST(CheckFoundDirs, FoldersOnly) {
  testkit::TempDir dir;
  testkit::MakeDirs(dir / "folder", 0755);
  testkit::WriteFile(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  // A link to a folder passes as a folder.
  EXPECT_TRUE(checkFoundDirs({dir / "folder", dir / "link"}));

  // The good folder comes first, so the check has to go on past it and name the one that is wrong.
  Status file = checkFoundDirs({dir / "folder", dir / "file"});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), (dir / "file") + " is not a folder");
  // A wrong folder counts as misuse of the command, which gives code 2.
  EXPECT_EQ(exitCodeOf(Context::Background(), file.error()).code, 2);

  Status missing = checkFoundDirs({dir / "gone"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("no such file or directory"));
  EXPECT_EQ(exitCodeOf(Context::Background(), missing.error()).code, 2);
}

TEST(FoundDay, ZeroIsUnknown) {
  // The day depends on the time zone. The second time below is 10:00 UTC on 2 March; eleven hours
  // behind UTC it would still be 1 March.
  testkit::ScopedEnv tz("TZ", "UTC");
  EXPECT_EQ(foundDay(Time{}), "unknown");
  EXPECT_EQ(foundDay(FromUnixNano(int64_t{1772445600} * 1000000000)), "2026-03-02");
}

TEST(KeepFound, PlannedPathsInTheFindersOrderEachOnce) {
  plan::Plan p;
  for (std::string path : {"/h/a", "/h/c"}) {
    plan::Item it;
    it.Path = path;
    p.Items.push_back(it);
  }
  struct Entry {
    std::string path;
    int n;
  };
  // The plan knows a and c. Going through this list, c is kept as n 1, b is not planned, a is kept
  // as n 3, and the second c is dropped. The number n tells which of the two equal paths survived.
  std::vector<Entry> found = {{"/h/c", 1}, {"/h/b", 2}, {"/h/a", 3}, {"/h/c", 4}};
  std::vector<Entry> kept = keepFound(p, found, [](const Entry& e) { return e.path; });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].n, 1);
  EXPECT_EQ(kept[1].n, 3);
}

TEST(WarnRefused, OneLineForAllRefusedFolders) {
  Command c;
  StringWriter err;
  c.SetErr(&err);
  // With a count of zero nothing is printed, not even an empty line.
  warnRefused(c, finders::Refusals{});
  EXPECT_EQ(err.str(), "");
  finders::Refusals r;
  r.Count = 3;
  r.First = "~/Documents";
  warnRefused(c, r);
  // Three refusals give one line. It is compared with Warning() itself, so this test fixes the
  // prefix and the newline, not the wording.
  EXPECT_EQ(err.str(), "kirv: warning: " + r.Warning() + "\n");
}

}  // namespace
}  // namespace kirv::cli
