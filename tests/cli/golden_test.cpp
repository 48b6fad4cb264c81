// The plan table and the receipt, compared with the expected texts under
// tests/golden/ (plantable/*.txt, receipt/*.txt, dupes/*.txt, similar/*.txt).
//
// After an intended change of these texts, rewrite the files and review the
// diff before committing:
//   KIRV_UPDATE_GOLDEN=1 ./build/tests/cli/kirv_cli_test --gtest_filter='Golden*'
#include <stdlib.h>
#include <time.h>

#include <deque>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "fsop/errors.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

// Builds small plans, results and lists in memory, hands them to the CLI's writers through a
// StringWriter, and compares the captured text with a golden file or an inline string. The
// builders put their paths under one fixed home, so the texts do not change with the machine or
// the user. Plans go through thin rendering helpers, receipts through a fixture that also pins the
// clock zone and the disk figures. Tests that print dates set TZ to UTC and call tzset before they
// render.
const std::string home = "/Users/ada";

// With KIRV_UPDATE_GOLDEN set to a non-empty value, even "0", the text is written out and nothing
// is compared, so the call cannot fail on a difference. Rules that must hold in that mode too need
// their own EXPECT in the test.
void expectGolden(const std::string& name, const std::string& got) {
  std::string file = std::string(KIRV_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = std::getenv("KIRV_UPDATE_GOLDEN");
  if (update && *update) {
    testkit::WriteFile(file, got, 0644);
    return;
  }
  std::string want = testkit::ReadFile(file);
  EXPECT_EQ(got, want) << "golden file " << file << " differs; see the top of " << __FILE__;
}

// The path is relative to home and joined with a slash, so pass it without a leading one. The ID
// stays unset here: planOf numbers the items, and tests that skip planOf set it themselves where
// they need it.
plan::Item item(std::string source, std::string path, int64_t bytes, std::string risk, bool selected,
                bool regenerates = true, std::string explain = "") {
  plan::Item it;
  it.Source = std::move(source);
  it.Path = home + "/" + path;
  it.Bytes = bytes;
  it.Risk = rules::Risk::Parse(risk);
  it.Selected = selected;
  it.Regenerates = regenerates;
  it.Explain = std::move(explain);
  it.Action = rules::kQuarantine;
  return it;
}

// Starts from an ordinary item and replaces its action. Each command gets the same Homebrew path,
// even a go or npm one, so the path says nothing about what the command touches.
plan::Item command(std::string source, std::vector<std::string> cmd, int64_t bytes, bool selected,
                   std::string explain) {
  plan::Item it = item(std::move(source), "Library/Caches/Homebrew", bytes, "safe", selected, true, std::move(explain));
  it.Action = rules::kOfficialCommand;
  it.Command = std::move(cmd);
  return it;
}

// Numbers the items by position, 0001 first, and overwrites an ID set before. Skip details that
// name an item by number therefore depend on the order of the list passed in.
plan::Plan planOf(std::string kind, std::vector<plan::Item> items, std::vector<plan::Skip> skips = {}) {
  plan::Plan p;
  p.Kind = std::move(kind);
  p.Home = home;
  for (size_t i = 0; i < items.size(); ++i) items[i].ID = fmt::format("{:04d}", i + 1);
  p.Items = std::move(items);
  p.Skipped = std::move(skips);
  return p;
}

// Its initializer reads home, which works because globals of one source file are initialized in
// the order they are defined. Keep it below home.
const std::string chromeWhy =
    "Chrome's page, script and graphics caches. Safe to remove; pages load a little slower the first time, then "
    "the cache fills again. Bookmarks and history live in " +
    home +
    "/Library/Application Support and are not "
    "touched.";

// Renders one plan to a string. Leaving out the last argument passes an empty CommandFilter; the
// tests with commands that matter pass noRm.
std::string table(const plan::Plan& p, bool verbose, bool runCommands, const CommandFilter& known = {}) {
  StringWriter w;
  // Only one detail has an explanation; others get an empty string, so the golden texts cover both
  // outcomes.
  ReasonFunc why = [](std::string_view d) -> std::string {
    return d == "protected:mail" ? "Mail's messages and attachments" : "";
  };
  writePlanTable(env::SystemHost(), w, p, why, verbose, runCommands, known);
  return w.str();
}

// Mixes sources, risks, selected and unselected items, and gives each skip a different reason. The
// two Chrome items share source and explanation. The duplicate skip names item 0003, which is the
// Zoom item only because it is third in the list; insert new items after it or change that text.
TEST(GoldenPlanTable, Grouping) {
  plan::Plan p = planOf(
      "clean",
      {
          item("chrome.cache", "Library/Caches/Google/Chrome/Default/Cache", 150'000'000, "safe", true, true,
               chromeWhy),
          item("chrome.cache", "Library/Caches/Google/Chrome/Profile 1/Cache", 2'400'000, "safe", true, true,
               chromeWhy),
          item("zoom.cache", "Library/Caches/us.zoom.xos", 57'300, "safe", true, true, "Zoom's cache."),
          item("slack.cache", "Library/Application Support/Slack/Cache", 9'000'000, "safe", false, true,
               "Slack's cache."),
          item("xcode.derived-data", "Library/Developer/Xcode/DerivedData", 4'200'000'000, "moderate", true, true,
               "Build products Xcode makes again."),
          item("ios.simulators", "Library/Developer/CoreSimulator/Devices", 12'000'000'000, "risky", false, true,
               "Simulators and their apps."),
          item("logs.user", "Library/Logs", 3'000'000, "safe", true, false, "Old logs."),
          item("downloads.old", "Downloads/old.zip", 800'000'000, "moderate", false, false, "An old download."),
      },
      {
          {home + "/Library/Mail", "mail.cache", plan::kProtected, "protected:mail"},
          {home + "/Library/Caches/keep", "zoom.cache", plan::kWhitelisted, "whitelisted:~/Library/Caches/keep"},
          {home + "/Library/Caches/us.zoom.xos/x", "zoom.cache", plan::kDuplicate, "covered by item 0003 (~/...)"},
          {home + "/Library/Caches/app", "app.cache", plan::kInUse, "open in App (pid 42)"},
      });
  expectGolden("plantable/grouping.txt", table(p, false, false));
}

// Seven items of one source, 1 MB to 7 MB and so 28 MB in all, and five skips with one reason. The
// same plan is rendered with and without verbose, so the two golden files differ only through that
// flag.
plan::Plan longPlan() {
  std::vector<plan::Item> items;
  for (int i = 1; i <= 7; ++i)
    items.push_back(item("npm.cache", fmt::format("project{}/node_modules", i), i * 1'000'000, "safe", true, false,
                         fmt::format("Dependencies of project {}.", i)));
  std::vector<plan::Skip> skips;
  for (int i = 1; i <= 5; ++i)
    skips.push_back(
        {fmt::format("{}/busy{}", home, i), "npm.cache", plan::kInUse, fmt::format("open in node (pid {})", i)});
  return planOf("purge", std::move(items), std::move(skips));
}

TEST(GoldenPlanTable, AndNMore) { expectGolden("plantable/more.txt", table(longPlan(), false, false)); }

TEST(GoldenPlanTable, Verbose) { expectGolden("plantable/verbose.txt", table(longPlan(), true, false)); }

// The items share one source but differ in risk, selection and whether they regenerate. The first
// two have no explanation, which covers that case beside the explained ones.
TEST(GoldenPlanTable, RiskyAndUninstall) {
  plan::Plan p = planOf(
      "uninstall",
      {
          item("uninstall", "Library/Caches/com.example.app", 1'000, "risky", true),
          item("uninstall", "Library/Caches/com.example.app.helper", 2'000, "risky", false),
          item("uninstall", "Applications/Example.app", 300'000'000, "moderate", true, false, "The app itself."),
          item("uninstall", "Library/Preferences/com.example.app.plist", 4'000, "risky", false, false, "Its settings."),
      });
  expectGolden("plantable/risky-uninstall.txt", table(p, false, false));
}

// Holds one item to move and three commands. The rm command is selected, so what sets it apart in
// the output is the filter and not the selection; the go command is the unselected one. Two
// commands have 0 bytes, as no size is known for them in this plan.
plan::Plan commandPlan() {
  return planOf("packages",
                {
                    item("packages", "Library/Caches/pip", 5'000'000, "safe", true, true, "pip's download cache."),
                    command("packages", {"brew", "cleanup", "--prune=all", "-s"}, 700'000'000, true,
                            "Homebrew's own cleanup of old downloads in " + home + "/Library/Caches/Homebrew."),
                    command("packages", {"go", "clean", "-modcache"}, 0, false, "Go's module cache."),
                    command("packages", {"rm", "-rf", home}, 0, true, "Someone edited this plan."),
                });
}

// Stands for the engine's allow-list: no rm, whatever the plan says.
bool noRm(const plan::Item& it) { return it.Command.empty() || it.Command[0] != "rm"; }

// The filter lets an item with an empty command through, so the pip item is not affected by it.
TEST(GoldenPlanTable, CommandsYouCanRun) {
  expectGolden("plantable/commands.txt", table(commandPlan(), false, false, noRm));
}

// The table and the warning are written to separate writers. The "--- stderr ---" line comes from
// the test, so that one golden file can show both texts and where the second begins.
TEST(GoldenPlanTable, CommandsKirvWillRun) {
  plan::Plan p = commandPlan();
  std::string out = table(p, false, true, noRm);
  StringWriter warning;
  writeCommandWarning(warning, selectedCommands(p), true, "Package caches download again when needed.", noRm);
  expectGolden("plantable/commands-run.txt", out + "--- stderr ---\n" + warning.str());
}

// These expected sentences stand in the code, so KIRV_UPDATE_GOLDEN does not rewrite them; change
// them by hand along with the wording.
TEST(GoldenPlanTable, NothingFound) {
  EXPECT_EQ(table(planOf("clean", {}), false, false), "Nothing found that Kirv can move.\n");
  // Unselected commands are not shown unless commands run.
  EXPECT_EQ(table(planOf("optimize", {command("optimize", {"qlmanage", "-r", "cache"}, 0, false, "x")}), false, false),
            "Nothing found that Kirv can move.\n");
}

// Both writers append to the same StringWriter, so the golden file also fixes how the two sections
// join.
TEST(GoldenPlanTable, NotesAndAdmin) {
  StringWriter w;
  writeNotes(env::SystemHost(), w,
             {"Mail downloads are left out: Kirv cannot tell which attachments you still need, so open Mail and "
              "remove them there.",
              "Short note."});
  writeAdmin(env::SystemHost(), w,
             {{"Flush the DNS cache", "sudo dscacheutil -flushcache; sudo killall -HUP mDNSResponder",
               "Use this when websites do not load after a network change."}});
  expectGolden("plantable/notes-admin.txt", w.str());
}

TEST(GoldenPlanTable, OutsideTextCannotReachTheTerminal) {
  // Control characters sit in each text that can come from outside: source, path, explanation, and
  // the skip's path, reason and detail. A \x escape takes in every hex digit after it, so the
  // character that follows must not be 0-9 or a-f; here it is a bracket, an n or the end of the
  // string.
  plan::Plan p = planOf("clean",
                        {item("evil\x1b[31m", "Library/Caches/\x1b]0;pwned\x07name", 1'000, "safe", true, true,
                              "Explained\x1b[2J here.")},
                        {{home + "/x\ny", "s", plan::SkipReason::Parse("weird\x1b"), "detail\x9b"}});
  std::string out = table(p, false, false);
  // Checked apart from the golden file, because a rewrite with KIRV_UPDATE_GOLDEN would accept an
  // escape character without complaint.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  // C2 9B is the UTF-8 form of U+009B, which some terminals read like ESC followed by a bracket.
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  expectGolden("plantable/outside-text.txt", out);
}

// What a person sees of a permanent run before answering: the table on
// stdout; the warning, the command list and the question on stderr.
TEST(GoldenPlanTable, PermanentQuestion) {
  // The temporary path changes from run to run, so the golden text can match only if the output
  // does not contain it.
  testkit::TempDir dir;
  env::Env e = env::New(dir.path());
  plan::Plan p =
      planOf("clean", {item("zoom.cache", "Library/Caches/us.zoom.xos", 57'300, "safe", true, true, "Zoom's cache."),
                       command("packages", {"brew", "cleanup", "--prune=all", "-s"}, 0, true, "Brew.")});
  p.Home = e.Home;
  // Moves each path from the fixed home to the temporary one: substr drops "/Users/ada" (10
  // characters) and keeps "/Library/Caches/us.zoom.xos". The slash stays with the rest, so none is
  // added.
  for (plan::Item& it : p.Items) it.Path = e.Home + it.Path.substr(home.size());
  CleanupFlags f;
  f.permanent = true;
  f.runCommands = true;
  Command c;
  RunFlags flagVals;
  bindRunFlags(c, flagVals);
  // A plain "y" does not confirm a permanent run. The question is asked, and runPlan then ends
  // with the declined error checked below.
  StringReader in("y\n");
  StringWriter out, err;
  c.SetIn(&in);
  c.SetOut(&out);
  c.SetErr(&err);
  c.SetContext(Context::Background());
  Status st = runPlan(c, "clean", e, p, f);
  // A false Status carries an error. ASSERT stops the test here if there is none, since the next
  // line reads it.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), errDeclined().Message());
  // The two streams are captured apart and joined with a marker, so text that moves from one
  // stream to the other shows up as a difference.
  expectGolden("plantable/permanent.txt", out.str() + "--- stderr ---\n" + err.str());
}

// --- the receipt --------------------------------------------------------------------

struct ReceiptTest : ::testing::Test {
  // Dates in the receipt are local times, so the zone is pinned. tzset makes the C library take up
  // the new TZ value.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer from getenv. No value means
    // that TZ was not set, which is different from set but empty.
    savedTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts back the old value or removes the variable, then calls tzset again so that later tests in
  // this process do not keep UTC.
  void TearDown() override {
    if (savedTZ)
      ::setenv("TZ", savedTZ->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> savedTZ;
  // Friday 9 January 2026, 10:00 UTC.
  Time start = FromUnixNano(1767952800LL * 1'000'000'000);
  config::Config cfg = config::Defaults();
  // The volume as the receipt's host sees it.
  std::shared_ptr<env::Host> host = [] {
    // Copies the system host and replaces only the disk query, so the receipt reports the same
    // figures whatever disk the tests run on.
    auto h = std::make_shared<env::Host>(env::SystemHost());
    h->DiskSpace = [](const std::string&) -> Result<platform::Space> {
      return platform::Space{500'000'000'000, 75'700'000'000};
    };
    return h;
  }();

  // Reads host, cfg and start when called, so a test that wants another host changes it before
  // this call.
  std::string receipt(const engine::ApplyResult& r, bool deleted, bool verbose = false) {
    env::Env e = env::New(home);
    e.Host = host;
    StringWriter w;
    writeResult(w, e, r, cfg, start, deleted, verbose);
    return w.str();
  }
};

// A result points into the plan it was applied from: the items these
// receipts show stay put until the test program ends.
const plan::Item* held(plan::Item it) {
  // A deque leaves its elements in place when it grows at the end, so pointers returned earlier
  // stay valid. A vector could reallocate and leave them dangling.
  static std::deque<plan::Item> items;
  return &items.emplace_back(std::move(it));
}

// Base result for several receipt tests. It is returned by value, so each test can change its
// copy; the items it points to live in held's store.
engine::ApplyResult moved3() {
  engine::ApplyResult r;
  r.RunID = "20260109-100000-ab12";
  r.Moved = {held(item("chrome.cache", "Library/Caches/Google/Chrome/Default/Cache", 150'000'000, "safe", true)),
             held(item("zoom.cache", "Library/Caches/us.zoom.xos", 57'300, "safe", true)),
             held(item("logs.user", "Library/Logs", 3'000'000, "safe", true))};
  // Written by hand as the sum of the items above: 150,000,000 + 57,300 + 3,000,000. Change it
  // together with them.
  r.Bytes = 153'057'300;
  return r;
}

// Freed is far above Bytes here, as other programs can change the free space during a run. The
// three skips each have a different reason.
TEST_F(ReceiptTest, Moved) {
  engine::ApplyResult r = moved3();
  r.Freed = 2'500'000'000;
  r.Skipped = {
      {home + "/Library/Caches/a", "a.cache", plan::kChanged, "something inside changed after the plan was made"},
      {home + "/Library/Caches/b", "b.cache", plan::kGone, "item no longer exists: " + home + "/Library/Caches/b"},
      {home + "/Library/Caches/c", "c.cache", plan::kRequires, "not moved because /x was not moved"}};
  expectGolden("receipt/moved.txt", receipt(r, false));
}

TEST_F(ReceiptTest, DeletedForGood) {
  engine::ApplyResult r = moved3();
  // Gives 154,057,300, just 1 MB more than the items' own bytes. The check below expects no "Also
  // deleted" text for this result.
  r.Freed = r.Bytes + 1'000'000;
  std::string out = receipt(r, true);
  EXPECT_EQ(out.find("Also deleted"), std::string::npos);
  expectGolden("receipt/deleted.txt", out);
}

TEST_F(ReceiptTest, OnlyCommands) {
  engine::ApplyResult r;
  r.RunID = "20260109-100000-cd34";
  // These items do not pass through planOf, so their IDs are set by hand.
  plan::Item brew = command("packages", {"brew", "cleanup", "--prune=all", "-s"}, 0, true, "");
  brew.ID = "0001";
  plan::Item npm = command("packages", {"npm", "cache", "clean", "--force"}, 0, true, "");
  npm.ID = "0002";
  plan::Item rm = command("packages", {"rm", "-rf", "/"}, 0, true, "");
  rm.ID = "0003";
  std::string output;
  for (int i = 1; i <= 10; ++i) output += i == 8 ? "   \r\n" : fmt::format("line {}  \n", i);
  // Held once and used twice, so that the command record and the failure below point to the same
  // item. A second held call would give another address.
  const plan::Item* npmItem = held(npm);
  // The durations are 44.6 seconds and 2 minutes 5.5 seconds, one on each side of a minute.
  r.Commands = {{held(brew), 0, "Removing old downloads\n", std::nullopt, std::chrono::milliseconds(44'600)},
                {npmItem, 2, output, std::nullopt, std::chrono::milliseconds(125'500)}};
  // npm ran and exited with 2, so it is in both lists. rm was refused before it ran and is only in
  // this one, which is why the receipt counts 2 commands and not 3.
  r.Failed = {{npmItem, Error::New("exit code 2")}, {held(rm), Error::New("refused: Kirv never runs rm")}};
  std::string out = receipt(r, false);
  // rfind with position 0 can match only at the start of the text, so this checks how the receipt
  // begins.
  EXPECT_EQ(out.rfind("Ran 2 commands (not undoable)", 0), 0u) << out;
  expectGolden("receipt/commands.txt", out);
}

TEST_F(ReceiptTest, NothingMoved) {
  engine::ApplyResult r;
  EXPECT_EQ(receipt(r, false), "Nothing was moved.\n");
}

TEST_F(ReceiptTest, Failures) {
  engine::ApplyResult r = moved3();
  // Keeps only the Chrome item, so Bytes is lowered to that item's 150,000,000 below.
  r.Moved.resize(1);
  r.Bytes = 150'000'000;
  // One failure is built on fsop::ErrStranded, the other is a plain error that repeats a path. The
  // second item's path also holds an escape sequence, which must not reach the receipt.
  r.Failed = {{held(item("a.cache", "Library/Caches/a", 10, "safe", true)),
               Error::Of(fsop::ErrStranded, home + "/Library/Caches/a")},
              {held(item("b.cache", "Library/Caches/b\x1b[0m", 10, "safe", true)),
               Error::New("rename " + home + "/Library/Caches/b: permission denied")}};
  // A failed disk query must still leave a receipt to print. GoogleTest makes a new fixture for
  // each test, so this change does not reach the others.
  host->DiskSpace = [](const std::string&) -> Result<platform::Space> {
    return Fail(Error::New("no such file or directory"));
  };
  std::string out = receipt(r, false);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  expectGolden("receipt/failures.txt", out);
}

// Ages are cut, not rounded: 90 minutes is 1 h, and 47 h 59 min is still 47 h. Days begin at 48
// hours. Less than a minute is "just now", and so is a negative age, as when the clock was set
// back.
TEST(AgeText, Table) {
  using namespace std::chrono;
  EXPECT_EQ(ageText(seconds(59)), "just now");
  EXPECT_EQ(ageText(-seconds(5)), "just now");
  EXPECT_EQ(ageText(minutes(59)), "59 min");
  EXPECT_EQ(ageText(minutes(90)), "1 h");
  EXPECT_EQ(ageText(hours(47) + minutes(59)), "47 h");
  EXPECT_EQ(ageText(hours(48)), "2 days");
}

TEST(RunSpace, TextAndJSON) {
  // The space after emptying is 75,700,000,000 + 153,057,300 = 75,853,057,300, shown as 75.9 GB.
  // The last field is 0 here, and the JSON leaves its key out.
  RunSpace kept{75'700'000'000, 75'853'057'300, 0};
  EXPECT_EQ(kept.text("R"), "Free space now 75.7 GB; after `kirv quarantine empty R`: about 75.9 GB.");
  EXPECT_EQ(json::Encode(toJSON(kept)), R"({"free_bytes":75700000000,"free_after_empty_bytes":75853057300})");
  // The opposite case: nothing is left to empty, so the sentence tells what was freed and the JSON
  // has freed_bytes in place of free_after_empty_bytes.
  RunSpace gone{75'700'000'000, 0, 154'057'300};
  EXPECT_EQ(gone.text("R"), "Free space now 75.7 GB; this run freed about 154.1 MB.");
  EXPECT_EQ(json::Encode(toJSON(gone)), R"({"free_bytes":75700000000,"freed_bytes":154057300})");
}

// --- the clone sections of a receipt ----------------------------------------------------------

const plan::Item* cloned(int n, std::string from = "Pictures/kept.jpg") {
  // The number goes into both the file name and the ID: 2 gives copy02.jpg and 0002. Two digits
  // keep the names the same length, which the tests that search for copy20.jpg and copy21.jpg rely
  // on.
  plan::Item it = item("dupes", fmt::format("Downloads/copy{:02d}.jpg", n), 2'000'000, "risky", true, false);
  it.ID = fmt::format("{:04d}", n);
  it.CloneFrom = home + "/" + from;
  return held(std::move(it));
}

TEST_F(ReceiptTest, ClonesPlaced) {
  engine::ApplyResult r;
  r.RunID = "20260109-100000-ef56";
  r.Moved = {cloned(1), cloned(2)};
  // The same pointers as in Moved: each quarantined copy also got its clone.
  r.Cloned = r.Moved;
  r.Bytes = 4'000'000;
  expectGolden("receipt/clones.txt", receipt(r, false));
}

// All three copies were moved, but only the middle one got a clone. The other two are therefore in
// Moved and in Failed at once, and Bytes still counts all three: 3 x 2,000,000.
TEST_F(ReceiptTest, ClonesNotPlaced) {
  engine::ApplyResult r;
  r.RunID = "20260109-100000-ef56";
  r.Moved = {cloned(1), cloned(2), cloned(3)};
  r.Cloned = {r.Moved[1]};
  r.Failed = {{r.Moved[0], Error::New("clone " + home + "/Pictures/kept.jpg: operation not supported")},
              {r.Moved[2], Error::New("clone " + home + "/Pictures/kept.jpg: operation not supported")}};
  r.Bytes = 6'000'000;
  expectGolden("receipt/clones-not-placed.txt", receipt(r, false));
}

// One receipt lists at most 20 clones, so of 23 the last one shown is copy20 and 3 are left for
// the closing line. The verbose receipt names them all and has no such line.
TEST_F(ReceiptTest, MoreThanTwentyClones) {
  engine::ApplyResult r;
  r.RunID = "20260109-100000-ef56";
  for (int i = 1; i <= 23; ++i) r.Moved.push_back(cloned(i));
  r.Cloned = r.Moved;
  std::string shortList = receipt(r, false);
  EXPECT_NE(shortList.find("copy20.jpg (clone of"), std::string::npos) << shortList;
  EXPECT_EQ(shortList.find("copy21.jpg"), std::string::npos) << shortList;
  EXPECT_NE(shortList.find("  \u2026 and 3 more (--verbose lists them all)\n"), std::string::npos) << shortList;
  std::string all = receipt(r, false, true);
  EXPECT_NE(all.find("copy23.jpg"), std::string::npos);
  EXPECT_EQ(all.find("more (--verbose"), std::string::npos);
}

TEST_F(ReceiptTest, NoClonesNoSection) {
  std::string out = receipt(moved3(), false);
  EXPECT_EQ(out.find("Clones"), std::string::npos);
  EXPECT_EQ(out.find("quarantined originals"), std::string::npos);
}

// --- the dupes and similar views -------------------------------------------------------------

plan::Item extra(std::string path, int64_t bytes, std::string keep) {
  // KeepCopy is what makes an item a duplicate: extras with the same kept path form one group.
  plan::Item it = item("dupes", std::move(path), bytes, "risky", true, false);
  it.KeepCopy = plan::KeepCopy{home + "/" + keep, {}};
  return it;
}

// The groups are derived from the same plan that is passed in, so the two cannot disagree.
std::string dupesView(const plan::Plan& p, bool verbose, bool clone) {
  StringWriter w;
  ReasonFunc why = [](std::string_view) -> std::string { return ""; };
  writeDupes(env::SystemHost(), w, p, dupeGroupsOf(p), why, verbose, clone);
  return w.str();
}

// The extras of the movie and the report are interleaved, so grouping has to join items that are
// not neighbours. The groups come to 1.4 GB, 4.2 MB and 4 MB.
plan::Plan dupesPlan() {
  return planOf("dupes",
                {
                    extra("Desktop/b/movie.mov", 700'000'000, "Movies/movie.mov"),
                    extra("Documents/report copy.pdf", 2'100'000, "Documents/report.pdf"),
                    extra("Downloads/movie.mov", 700'000'000, "Movies/movie.mov"),
                    extra("Downloads/report.pdf", 2'100'000, "Documents/report.pdf"),
                    extra("Downloads/song.mp3", 4'000'000, "Music/song.mp3"),
                },
                {{home + "/Downloads/open.mov", "dupes", plan::kInUse, "open in QuickTime Player (pid 77)"}});
}

TEST(GoldenDupes, Groups) { expectGolden("dupes/groups.txt", dupesView(dupesPlan(), false, false)); }

TEST(GoldenDupes, Clones) {
  plan::Plan p = dupesPlan();
  // Changes only this test's copy, since dupesPlan builds a new plan on each call.
  p.Skipped.push_back({home + "/Downloads/linked.mov", "dupes", plan::kNoClone,
                       "it has other hard links, so a clone in its place would free nothing"});
  expectGolden("dupes/clones.txt", dupesView(p, false, true));
}

TEST(GoldenDupes, NoneFound) { EXPECT_EQ(dupesView(planOf("dupes", {}), false, false), "No duplicate files found.\n"); }

TEST(GoldenDupes, TwentyGroupsThenTheRest) {
  std::vector<plan::Item> items;
  // Each item has its own kept file and so its own group. Sizes fall from 99 MB to 75 MB, so the
  // order by size is also the order by number.
  for (int i = 1; i <= 25; ++i)
    items.push_back(
        extra(fmt::format("Downloads/f{:02d}.bin", i), 1'000'000 * (100 - i), fmt::format("Documents/f{:02d}.bin", i)));
  std::string out = dupesView(planOf("dupes", items), false, false);
  // Twenty groups are shown, so f20 is the last and 25 - 20 = 5 remain for the closing line. The
  // total still counts all 25.
  EXPECT_NE(out.find("keep  ~/Documents/f20.bin"), std::string::npos);
  EXPECT_EQ(out.find("f21.bin"), std::string::npos);
  EXPECT_NE(out.find("\n\u2026 and 5 more groups (--verbose lists them all)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Total \u00b7 25 extra copies in 25 groups"), std::string::npos) << out;
  std::string all = dupesView(planOf("dupes", items), true, false);
  EXPECT_NE(all.find("f25.bin"), std::string::npos);
  EXPECT_EQ(all.find("more groups"), std::string::npos);
  // With 21 groups exactly one is left over, which needs the singular "group".
  items.resize(21);
  std::string oneMore = dupesView(planOf("dupes", items), false, false);
  EXPECT_NE(oneMore.find("\n\u2026 and 1 more group (--verbose lists them all)\n"), std::string::npos) << oneMore;
}

TEST(Dupes, GroupsOfAPlan) {
  plan::Plan p = dupesPlan();
  // Items without a kept copy are no duplicates.
  p.Items.push_back(item("zoom.cache", "Library/Caches/us.zoom.xos", 5, "safe", true));
  std::vector<DupeGroup> g = dupeGroupsOf(p);
  // Six items give three groups: two extras of the movie, two of the report and one of the song.
  // The Zoom item has no kept copy and joins none.
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].keep.path, home + "/Movies/movie.mov");
  EXPECT_EQ(g[0].bytes, 1'400'000'000);
  EXPECT_EQ(g[1].keep.path, home + "/Documents/report.pdf");
  EXPECT_EQ(g[1].extras[0].path, home + "/Documents/report copy.pdf");
  EXPECT_EQ(
      json::Encode(toJSON(g[2])),
      R"({"keep":{"path":"/Users/ada/Music/song.mp3"},"extras":[{"path":"/Users/ada/Downloads/song.mp3","bytes":4000000}],"bytes":4000000})");
}

// Only 1 takes the singular; 0 is plural.
TEST(Dupes, Counts) {
  EXPECT_EQ(extraCopies(0), "0 extra copies");
  EXPECT_EQ(extraCopies(1), "1 extra copy");
  EXPECT_EQ(extraCopies(3), "3 extra copies");
  EXPECT_EQ(dupesCopies(1), "1 copy");
  EXPECT_EQ(dupesCopies(2), "2 copies");
}

TEST(Dupes, MinSize) {
  struct Tc {
    std::string in;
    int64_t want;  // 0: refused
  };
  // Units are powers of 1000, in either case, and blanks around the number or before the unit are
  // accepted. Fractions of a byte are cut, so 1.9 gives 1, while 0.5B falls below 1 byte and is
  // refused. inf, nan and 0x10 are here because strtod would read them as numbers. 1000000T is
  // refused although 10^18 would fit in int64_t.
  for (const Tc& t : std::vector<Tc>{
           {"500kb", 500'000},
           {"1.5M", 1'500'000},
           {"2 GB", 2'000'000'000},
           {" 1MB ", 1'000'000},
           {"1", 1},
           {"100KB", 100'000},
           {"1T", 1'000'000'000'000},
           {"1MK", 1'000'000},
           {"1KM", 0},
           {"0.5B", 0},
           {"0", 0},
           {"-1MB", 0},
           {"", 0},
           {"MB", 0},
           {"inf", 0},
           {"nan", 0},
           {"0x10", 0},
           {"1000000T", 0},
           {"1.9", 1},
       }) {
    Result<int64_t> got = parseDupesMinSize(t.in);
    // 0 can mark a refusal because no accepted size is below 1 byte.
    if (t.want == 0) {
      ASSERT_FALSE(got) << t.in;
      EXPECT_EQ(got.error().Message(), text::Quote(t.in) +
                                           " is not a size of at least 1 byte; use a number with an optional unit "
                                           "such as KB, MB or GB");
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(got) << t.in << ": " << got.error().Message();
      EXPECT_EQ(*got, t.want) << t.in;
    }
  }
}

// Gives two groups with three extras between them, numbered 1 to 3 straight across the groups.
// Each group's last figure is the sum of its extras, such as 3,100,000 + 2,900,000 = 6,000,000.
// The second kept image has 0 pixels, to cover that value.
SimilarList threeGroups() {
  SimilarList l;
  l.images = 9;
  l.groups = {
      {{home + "/Pictures/beach.png", 12'192'768},
       {{1, home + "/Pictures/beach 2.png", 3'100'000, 2, "x"}, {2, home + "/Pictures/beach 3.png", 2'900'000, 5, "y"}},
       6'000'000},
      {{home + "/Desktop/Screenshot 1.png", 0}, {{3, home + "/Desktop/Screenshot 2.png", 400'000, 0, "z"}}, 400'000},
  };
  return l;
}

TEST(GoldenSimilar, Groups) {
  StringWriter w;
  writeSimilar(env::SystemHost(), w, home, threeGroups());
  expectGolden("similar/groups.txt", w.str());
}

TEST(GoldenSimilar, Unreadable) {
  SimilarList l = threeGroups();
  l.unreadable = 2;
  StringWriter w;
  writeSimilar(env::SystemHost(), w, home, l);
  // The note about unreadable images must be the last thing written, after a blank line.
  EXPECT_TRUE(w.str().ends_with("\n2 images could not be read and were left out.\n")) << w.str();
  // No groups at all, yet one image was unreadable: the empty result has to mention it too.
  SimilarList none;
  none.images = 1;
  none.unreadable = 1;
  StringWriter empty;
  writeSimilar(env::SystemHost(), empty, home, none);
  expectGolden("similar/none-unreadable.txt", empty.str());
}

TEST(Similar, ListJSON) {
  SimilarList l = threeGroups();
  l.skipped = {{home + "/Pictures/open.png", "similar", plan::kInUse, "open in Preview (pid 9)"}};
  json::Value v = toJSON(l);
  EXPECT_EQ(v["groups"].size(), 2u);
  // A pixel count of 0 is written out and not dropped from the object.
  EXPECT_EQ(v["groups"][1]["keep"]["pixels"], 0);
  EXPECT_EQ(v["groups"][0]["extras"][1]["number"], 2);
  EXPECT_EQ(v["groups"][0]["extras"][1]["difference"], 5);
  EXPECT_EQ(v["skipped"][0]["reason"], "in_use");
  EXPECT_EQ(v["images"], 9);
  EXPECT_EQ(v["unreadable"], 0);
  // An empty list still has all four keys, with empty arrays instead of null, so a reader of the
  // JSON need not check whether they exist.
  EXPECT_EQ(json::Encode(toJSON(SimilarList{})), R"({"groups":[],"skipped":[],"images":0,"unreadable":0})");
}

}  // namespace
}  // namespace kirv::cli

namespace kirv::cli {
namespace {

// The item is unselected and does not regenerate. The time of last use is kept beside it in the
// File.
finders::File largeFile(std::string path, int64_t bytes, Time used) {
  finders::File f;
  f.Item = item("large", path, bytes, "risky", false, false);
  f.Used = used;
  return f;
}

// The list of kirv large, with what the engine left out of it.
TEST(GoldenFinders, LargeTableAndNotShown) {
  testkit::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  Time t = FromUnixNano(int64_t{1767225600} * 1000000000);  // 2026-01-01
  // Covers a file used on the reference day, one used 400 days earlier (2024-11-27), and one whose
  // time is a default Time.
  std::vector<finders::File> files = {
      largeFile("Movies/holiday 2019.mov", 4'200'000'000, t),
      largeFile("Downloads/ubuntu-22.04-desktop-amd64.iso", 3'600'000'000, t - std::chrono::hours(24 * 400)),
      largeFile("Documents/backup.tar.gz", 600'000'000, Time{}),
  };
  std::vector<plan::Skip> skips = {
      {home + "/Documents/taxes.zip", "large", plan::kWhitelisted, "whitelisted:~/Documents"},
      {home + "/Movies/render.mov", "large", plan::kInUse, "open in Final Cut Pro (pid 812)"},
  };
  StringWriter w;
  writeLarge(env::SystemHost(), w, home, files, 500'000'000, "90d");
  writeSkips(w, output::Style(false), home, "Not shown", skips, nullptr, false);
  // The empty list goes into the same writer, so the golden file ends with what is printed when
  // there are no large files.
  writeLarge(env::SystemHost(), w, home, {}, 500'000'000, "90d");
  expectGolden("finders/large.txt", w.str());
}

// Each entry is 1 MB smaller and one day older than the one before, and the folder shows the index
// in hex and in decimal, such as 0a/10. For n = 60 the last is IMG_1059 with 31 MB, still above
// the 10MB given to the writer. Keep n at 90 or below, or sizes turn negative.
std::vector<finders::Attachment> attachments(int n) {
  std::vector<finders::Attachment> out;
  Time t = FromUnixNano(int64_t{1735689600} * 1000000000);  // 2025-01-01
  for (int i = 0; i < n; ++i)
    out.push_back({fmt::format("{}/Library/Messages/Attachments/{:02x}/{:02d}/IMG_{:04d}.HEIC", home, i, i, 1000 + i),
                   int64_t{90'000'000} - i * 1'000'000, t - std::chrono::hours(24 * i), "heic"});
  return out;
}

TEST(GoldenFinders, MessagesReport) {
  testkit::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  StringWriter w;
  // The limits are passed as the text to print, not as numbers; the writer gets a list that is
  // already made.
  writeMessages(env::SystemHost(), w, attachments(60), "10MB", "1y", false);
  expectGolden("finders/messages.txt", w.str());

  StringWriter none;
  writeMessages(env::SystemHost(), none, {}, "10 mb", "2y", false);
  expectGolden("finders/messages-none.txt", none.str());

  StringWriter all;
  writeMessages(env::SystemHost(), all, attachments(60), "10MB", "1y", true);
  EXPECT_NE(all.str().find("IMG_1059.HEIC"), std::string::npos) << all.str();
  EXPECT_EQ(all.str().find("more; -v lists them all"), std::string::npos);
  // Exactly 50 entries is the edge: they are all listed, so no line about more may appear.
  StringWriter fifty;
  writeMessages(env::SystemHost(), fifty, attachments(50), "10MB", "1y", false);
  EXPECT_EQ(fifty.str().find("more; -v lists them all"), std::string::npos);
}

// --- the numbered lists of backups and tidy -------------------------------------------

finders::Backup backupOf(std::string name, int64_t bytes, std::string device, std::string model,
                         std::optional<Time> last, bool newest) {
  // A missing date is passed as an empty optional, not as a zero time.
  finders::Backup b;
  b.Item = item("backups", "Library/Application Support/MobileSync/Backup/" + name, bytes, "risky", false, false);
  b.Device = std::move(device);
  b.Model = std::move(model);
  b.LastBackup = last;
  b.Newest = newest;
  return b;
}

TEST(GoldenFinders, BackupsList) {
  testkit::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const Time march = *timefmt::ParseRFC3339("2026-03-01T10:00:00Z");
  // The last second of the day: any zone east of UTC would print 2 February, so this date fails if
  // TZ is not in effect.
  const Time feb = *timefmt::ParseRFC3339("2026-02-01T23:59:59Z");
  // Two backups share one device name and only the later is marked newest. The iPad's name
  // contains quotes, and the last backup has no device, model or date.
  std::vector<finders::Backup> backups = {
      backupOf("00008101-A", 12'004'000'000, "Ada's iPhone", "iPhone14,2", march, true),
      backupOf("00008101-B", 845'200'000, "Ada's iPhone", "iPhone14,2", feb, false),
      backupOf("00008027-C", 2'300'000'000, "Bob's \"work\" iPad", "iPad13,1", feb, true),
      backupOf("d", 4096, "", "", std::nullopt, true),
  };
  StringWriter w;
  writeBackups(env::SystemHost(), w, backups);
  std::string out = w.str();
  StringWriter none;
  writeBackups(env::SystemHost(), none, {});
  expectGolden("finders/backups.txt", out + "--- none ---\n" + none.str());
}

TEST(GoldenFinders, TidyList) {
  testkit::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  auto entry = [](std::string path, std::string_view kind) {
    return tidy::Entry{std::move(path), std::string(kind), "", {}};
  };
  // Three kinds, with one path outside home that cannot be shortened against it and has an escape
  // sequence in its name.
  std::vector<tidy::Entry> listed = {
      entry(home + "/Documents/Old Project/assets", tidy::EmptyFolder),
      entry(home + "/Downloads/New Folder", tidy::EmptyFolder),
      entry(home + "/Desktop/invoice.pdf", tidy::BrokenLink),
      entry("/Volumes/Work/odd\x1b[31mname", tidy::BrokenLink),
      entry(home + "/Documents/todo.txt", tidy::EmptyFile),
  };
  StringWriter w;
  writeTidy(env::SystemHost(), w, home, listed);
  std::string out = w.str();
  StringWriter none;
  writeTidy(env::SystemHost(), none, home, {});
  expectGolden("finders/tidy.txt", out + "--- none ---\n" + none.str());
}

}  // namespace
}  // namespace kirv::cli
