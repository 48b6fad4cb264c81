// The shared apply path up to the question, and the plan-file writer.
// Applying itself is covered end to end (tests/e2e/clean_test.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "cli/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

// The result of applyShown points into its plan, as engine::Apply's does:
// a plan that ends with the call must not compile.
template <typename P>
concept ShownApplicable = requires(Command& c, const env::Env& e, const config::Config& cfg, P&& p) {
  // std::forward keeps the kind of argument that P stands for. Without it the named p would be an
  // lvalue every time, and the check would accept temporaries.
  applyShown(c, e, std::forward<P>(p), cfg, false, false);
};
// The const temporary is tested separately because it does not bind to Plan&&. An overload deleted
// for that type alone would let it through to a const Plan& parameter.
static_assert(ShownApplicable<const plan::Plan&> && !ShownApplicable<plan::Plan> &&
              !ShownApplicable<const plan::Plan&&>);

// Output and error text are kept apart because the tests also check which of the two a text goes
// to.
struct Ran {
  Status st;
  std::string out, err;
};

struct ApplyPathTest : ::testing::Test {
  // Must stay above e: members are set up in the order they are declared, and e takes its home
  // folder from dir.
  testkit::TempDir dir;
  env::Env e = env::New(dir / "home");
  std::string cwd;
  void SetUp() override {
    testkit::MakeDirs(e.Home, 0755);
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd = buf;
  }
  // Some cases work in the home folder; the next test must not inherit it.
  void TearDown() override { ASSERT_EQ(::chdir(cwd.c_str()), 0); }

  // Runs one plan through runPlan with streams held in memory. Input is what the user would type;
  // left empty, a question would meet the end of input at once.
  Ran run(const plan::Plan& p, CleanupFlags flags, std::string input = "", bool json = false) {
    Command c;
    RunFlags flagVals;
    bindRunFlags(c, flagVals);
    // Set directly after binding, in place of parsing a command line.
    flagVals.json = json;
    StringReader in(std::move(input));
    StringWriter out, err;
    // The command is given the addresses of local streams, so it must not be used after this
    // method returns. The texts are copied into the result first.
    c.SetIn(&in);
    c.SetOut(&out);
    c.SetErr(&err);
    c.SetContext(Context::Background());
    Status st = runPlan(c, "clean", e, p, std::move(flags));
    return {std::move(st), out.str(), err.str()};
  }

  // The name serves as ID and as the last part of the path. No such file is created: these tests
  // refuse the question or end before anything is applied.
  plan::Item item(std::string name, int64_t bytes, bool selected, std::string action = "quarantine") {
    plan::Item it;
    it.ID = name;
    it.Source = "zoom.cache";
    it.Path = e.Home + "/Library/Caches/" + name;
    it.Bytes = bytes;
    it.Risk = rules::kSafe;
    it.Regenerates = true;
    it.Action = rules::Action::Parse(action);
    it.Selected = selected;
    return it;
  }

  // Home has to match the environment's, since the item paths are built from the same folder.
  plan::Plan planOf(std::vector<plan::Item> items) {
    plan::Plan p;
    p.Kind = "clean";
    p.Home = e.Home;
    p.Items = std::move(items);
    return p;
  }

  // A command item has 0 bytes and carries its words in Command. Source matters too: a command is
  // offered only if Kirv would run it for that source.
  plan::Item brew(bool selected) {
    plan::Item it = item("brew", 0, selected, "official_command");
    it.Source = "packages";
    it.Command = {"brew", "cleanup", "--prune=all", "-s"};
    return it;
  }
};

TEST_F(ApplyPathTest, NothingSelectedAsksNothing) {
  // The one item is not selected, so it counts under not_selected_items and adds nothing to the
  // bytes.
  plan::Plan p = planOf({item("a", 1000, false)});
  Ran r = run(p, {}, "", true);
  ASSERT_TRUE(r.st) << r.st.error().Message();
  // Questions are written to the error stream, so an empty one shows that nothing was asked.
  EXPECT_EQ(r.err, "");
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(json::Encode((*doc)["data"]),
            R"({"summary":{"selected_items":0,"selected_bytes":0,"not_selected_items":1,"skipped":0,"commands":0}})");

  Ran human = run(p, {});
  ASSERT_TRUE(human.st);
  EXPECT_TRUE(human.out.ends_with("\nNothing to move.\n")) << human.out;
}

TEST_F(ApplyPathTest, CommandsOnlyRunWhenAllowed) {
  // Two commands and nothing to move, so what happens depends on runCommands alone.
  plan::Plan p = planOf({brew(true), brew(true)});
  // Without runCommands the commands are merely listed and the run succeeds without a question.
  Ran shown = run(p, {});
  ASSERT_TRUE(shown.st);
  EXPECT_NE(shown.out.find("Commands you can run"), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("\nNothing to move.\n"));

  CleanupFlags run_them;
  run_them.runCommands = true;
  run_them.runWhy = "Caches download again.";
  Ran asked = run(p, run_them, "n\n");
  ASSERT_FALSE(asked.st);
  EXPECT_EQ(asked.st.error().Message(), errDeclined().Message());
  // The whole text is compared: equal commands are listed twice and not merged, and runWhy stands
  // between the warning and the question.
  EXPECT_EQ(asked.err,
            "Kirv will run these commands:\n"
            "  brew cleanup --prune=all -s\n"
            "  brew cleanup --prune=all -s\n"
            "These commands are not undoable.\n"
            "Caches download again.\n"
            "Run 2 commands? [y/N] ");
}

TEST_F(ApplyPathTest, CommandsKirvWouldNotRunAreLeftOut) {
  plan::Plan p = planOf({brew(true), brew(true)});
  // The source stays "packages" while the words change, so the command no longer fits its source.
  // It is dropped and counted in a note, and the run still succeeds.
  p.Items[1].Command = {"rm", "-rf", e.Home};
  Ran r = run(p, {});
  ASSERT_TRUE(r.st) << r.st.error().Message();
  EXPECT_NE(r.out.find("  brew cleanup --prune=all -s\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rm -rf"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  (1 command left out: Kirv would not run it for its source)\n"), std::string::npos);
}

TEST_F(ApplyPathTest, QuestionTexts) {
  // The sizes add up to 3400 bytes, shown as 3.4 KB, so a KB is 1000 bytes here. The command adds
  // nothing to the size or to the item count.
  plan::Plan p = planOf({item("a", 1000, true), item("b", 2400, true), brew(true)});
  struct Case {
    bool permanent, runCommands;
    std::string question;
  } cases[] = {
      {false, false, "Move 2 items (3.4 KB) to quarantine? [y/N] "},
      {false, true, "Move 2 items (3.4 KB) to quarantine and run 1 command? [y/N] "},
      {true, false, "Delete 2 items (3.4 KB) for good? Type \"delete\" to go on: "},
      {true, true, "Delete 2 items (3.4 KB) for good and run 1 command? Type \"delete\" to go on: "},
  };
  for (const Case& c : cases) {
    CleanupFlags f;
    f.permanent = c.permanent;
    f.runCommands = c.runCommands;
    // The answer "no" declines both kinds of question, as it is neither a yes nor the word
    // "delete".
    Ran r = run(p, f, "no\n");
    ASSERT_FALSE(r.st);
    // A declined question ends with exit code 2.
    EXPECT_EQ(exitCodeOf(Context::Background(), r.st.error()).code, 2);
    EXPECT_TRUE(r.err.ends_with(c.question)) << r.err;
    // Compares two truth values, so the warning must appear with permanent and must be missing
    // without it.
    EXPECT_EQ(r.err.find("WARNING: --permanent") != std::string::npos, c.permanent) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n\n")) << "a blank line before the question";
  }
}

TEST_F(ApplyPathTest, SelectedOnlyNarrowsTheTableNotTheSummary) {
  plan::Plan p = planOf({item("a", 1000, true), item("b", 2000, false)});
  CleanupFlags f;
  f.selectedOnly = true;
  // The answer declines, and the status is left unchecked because just the table matters here.
  Ran r = run(p, f, "n\n");
  // The slash makes this look for the end of the item's path and not for any letter b in the
  // output.
  EXPECT_EQ(r.out.find("/b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/a"), std::string::npos);
  // Counts from the plan itself, which still holds the item that the table left out.
  PlanSummary s = summarize(p);
  EXPECT_EQ(s.selectedItems, 1);
  EXPECT_EQ(s.notSelectedItems, 1);
}

TEST_F(ApplyPathTest, PlanToStdoutIsThePlanAlone) {
  plan::Plan p = planOf({item("a", 1000, true)});
  CleanupFlags f;
  // A dash stands for standard output.
  f.planFile = "-";
  Ran r = run(p, f);
  ASSERT_TRUE(r.st);
  StringWriter want;
  ASSERT_TRUE(plan::Write(want, p));
  // Equal to the writer's own output, so no table, summary or hint may be mixed in, and the output
  // can be piped on as a plan.
  EXPECT_EQ(r.out, want.str());
}

TEST_F(ApplyPathTest, PlanFile) {
  plan::Plan p = planOf({item("a", 1000, true), brew(true)});
  // The plan file below is given as a relative name, so it lands in the home folder.
  ASSERT_EQ(::chdir(e.Home.c_str()), 0);
  CleanupFlags f;
  f.planFile = "out.json";
  f.notes = {"A note."};
  Ran r = run(p, f);
  ASSERT_TRUE(r.st) << r.st.error().Message();
  EXPECT_EQ(r.out,
            "Plan written to out.json: 1 item (1.0 KB) and 1 command selected. Nothing was changed.\n"
            "Apply it with: kirv apply out.json\n"
            "Add --run-commands to also run its 1 command; without it it is only shown.\n"
            "\nLeft out\n  A note.\n");
  // The word struct is needed because stat is also the name of the function called next.
  struct stat st {};
  ASSERT_EQ(::stat((e.Home + "/out.json").c_str(), &st), 0);
  // The mask takes away the file type bits. What remains lets the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This writes over the file from the run before, which is allowed because that file is a plan.
  Ran js = run(p, f, "", true);
  ASSERT_TRUE(js.st);
  auto doc = json::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  // The file was given as out.json, but the JSON reports its full path.
  EXPECT_EQ((*doc)["data"]["plan_file"], e.Home + "/out.json");
  EXPECT_EQ((*doc)["data"]["notes"][0], "A note.");

  Ran two = run(planOf({brew(true), brew(true)}), f);
  ASSERT_TRUE(two.st) << two.st.error().Message();
  EXPECT_NE(two.out.find("Add --run-commands to also run its 2 commands; without it they are only shown.\n"),
            std::string::npos)
      << two.out;

  CleanupFlags odd;
  // A name that starts with a dash would be taken for a flag, so the suggested command puts ./
  // before it.
  odd.planFile = "-dash.json";
  Ran dash = run(planOf({}), odd);
  ASSERT_TRUE(dash.st) << dash.st.error().Message();
  EXPECT_NE(dash.out.find("Apply it with: kirv apply ./-dash.json\n"), std::string::npos) << dash.out;
}

TEST_F(ApplyPathTest, PlanFileRefusals) {
  plan::Plan p = planOf({item("a", 1000, true)});
  testkit::MakeDirs(e.Home + "/folder");
  testkit::WriteFile(e.Home + "/doc.txt", "my notes");
  testkit::WriteFile(e.Home + "/blank", "\n");
  testkit::WriteFile(e.Home + "/other.json", R"({"schema_version": 1, "colour": "blue"})");
  testkit::WriteFile(e.Home + "/list.json", "  [1, 2]");
  // The link points at a file that exists, so following it would reach doc.txt. The refusal must
  // come from looking at the link itself.
  ASSERT_EQ(::symlink("doc.txt", (e.Home + "/link.json").c_str()), 0);
  // Opening a pipe that has no partner normally blocks, so the file type has to be checked before
  // the file is opened for reading.
  ASSERT_EQ(::mkfifo((e.Home + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string file, err;
  } cases[] = {
      {"folder", "folder is a folder; give --plan a file name"},
      {"link.json", "link.json is a symlink; Kirv will not write through it, so give the real file name"},
      {"pipe", "pipe is not a regular file; give --plan a file name"},
      {"doc.txt", "doc.txt already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name"},
      {"blank", "blank already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name"},
      {"other.json",
       "other.json already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name"},
      {"list.json",
       "list.json already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name"},
  };
  ASSERT_EQ(::chdir(e.Home.c_str()), 0);
  for (const Case& c : cases) {
    CleanupFlags f;
    f.planFile = c.file;
    Ran r = run(p, f);
    ASSERT_FALSE(r.st) << c.file;
    EXPECT_EQ(r.st.error().Message(), c.err);
    // No output at all, so the refusal comes before the plan is shown.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(testkit::ReadFile(e.Home + "/doc.txt"), "my notes");
  EXPECT_EQ(testkit::ReadFile(e.Home + "/other.json"), R"({"schema_version": 1, "colour": "blue"})");

  // An empty file holds nothing to lose: mktemp's is filled in.
  testkit::WriteFile(e.Home + "/empty", "");
  CleanupFlags f;
  f.planFile = "empty";
  Ran r = run(p, f);
  ASSERT_TRUE(r.st) << r.st.error().Message();
  // Reading it back shows that a complete plan was written and not just that the empty file was
  // accepted.
  EXPECT_TRUE(plan::Read(testkit::ReadFile(e.Home + "/empty")));
}

// Only a plan is written over. Kirv's own plans are known by how its writer
// begins every one; any other object must read as a plan.
TEST_F(ApplyPathTest, PlanFileWritesOverPlansOnly) {
  const plan::Plan old = planOf({item("old", 5, true)});
  StringWriter written;
  ASSERT_TRUE(plan::Write(written, old));
  const std::string kirvs = written.str();
  // The same plan without the writer's line breaks. It does not begin as the writer's files do, so
  // it has to pass by being read as a plan.
  const std::string compact = json::Encode(plan::ToJSON(old));
  // The rows test both ways to be known as a plan. Half of the writer's text does not parse but
  // begins correctly, so it is replaced. The head-only row stops before the value of "kind", too
  // early to count. The unknown-key row drops the closing brace of the compact form, adds a key
  // and closes it again, so it is sound JSON but not a plan.
  struct Case {
    std::string name, content;
    bool replaced;
  } cases[] = {
      {"as Kirv writes it", kirvs, true},
      {"in one line", compact, true},
      {"after blank lines", "\n\n" + kirvs, true},
      // Cut short by a full disk, say: still one of Kirv's plans.
      {"cut short", kirvs.substr(0, kirvs.size() / 2), true},
      {"another version", R"({"schema_version": 2, "kind": "clean"})", false},
      {"an object with its head only", "{\n  \"schema_version\": 1,\n  \"kind\"", false},
      {"a plan with an unknown key", compact.substr(0, compact.size() - 1) + R"(,"note":"mine"})", false},
  };
  ASSERT_EQ(::chdir(e.Home.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(e.Home + "/p.json", c.content);
    CleanupFlags f;
    f.planFile = "p.json";
    Ran r = run(planOf({item("new", 7, true)}), f);
    // Read after the run for both outcomes, though just the replaced cases look at it.
    auto now = plan::Read(testkit::ReadFile(e.Home + "/p.json"));
    if (c.replaced) {
      ASSERT_TRUE(r.st) << r.st.error().Message();
      ASSERT_TRUE(now);
      ASSERT_EQ(now->Items.size(), 1u);
      // The ID tells the new plan from the old one, so a run that succeeded without writing would
      // fail here.
      EXPECT_EQ(now->Items[0].ID, "new");
    } else {
      ASSERT_FALSE(r.st);
      EXPECT_EQ(r.st.error().Message(),
                "p.json already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name");
      // A refused file must keep its content byte for byte.
      EXPECT_EQ(testkit::ReadFile(e.Home + "/p.json"), c.content);
    }
  }
}

// The plan file is looked at before the search and again before it is
// written: a plan that became a document meanwhile is not written over.
TEST_F(ApplyPathTest, PlanFileLookedAtAgainBeforeWriting) {
  const std::string target = e.Home + "/p.json";
  testkit::WriteFile(target, json::Encode(plan::ToJSON(planOf({item("old", 5, true)}))));
  // The first look finds a plan and accepts the path.
  ASSERT_TRUE(planTarget(target));
  testkit::WriteFile(target, R"({"my": "notes"})");
  // Same path, new content: the answer has to come from the disk each time and not from the first
  // look.
  auto again = planTarget(target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            target + " already exists and is not a Kirv plan; Kirv will not replace it, so give a new file name");
}

TEST(RunData, KeysInOrderAndEmptyOnesLeftOut) {
  RunData d;
  d.planFile = "/p.json";
  d.summary.selectedItems = 2;
  d.deleted = true;
  d.notes = {"n"};
  d.admin = {{"t", "c", "x"}};
  // The middle value is 0 and its key is left out of the space object, while the zeros in summary
  // are still written. A reader of the JSON can count on the summary keys but not on those under
  // space.
  d.space = RunSpace{5, 0, 7};
  EXPECT_EQ(json::Encode(toJSON(d)),
            R"({"plan_file":"/p.json","summary":{"selected_items":2,"selected_bytes":0,"not_selected_items":0,)"
            R"("skipped":0,"commands":0},"deleted":true,"notes":["n"],"admin":[{"title":"t","command":"c",)"
            R"("explain":"x"}],"space":{"free_bytes":5,"freed_bytes":7}})");
}

}  // namespace
}  // namespace kirv::cli
