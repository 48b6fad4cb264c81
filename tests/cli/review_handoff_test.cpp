// The hand-off between a cleaning command and the full-screen review: when
// the screen opens, what is left on the normal screen after it closes, and
// the exit code. The screen itself is replaced here; tests/e2e drives the
// real one in tmux.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.hpp"
#include "cli/finders_fixture.hpp"
#include "cli/home_fixture.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;

TEST(UseReview, OnlyAPlainRunInATerminalOpensTheScreen) {
  struct Case {
    std::string name;
    CleanupFlags flags;
    bool json = false;
    std::optional<std::string> noTUI;
    bool inTerm = true, outTerm = true;
    bool want = false;
  };
  CleanupFlags plain, plan, yes, permanent, commands;
  plan.planFile = "-";
  yes.yes = true;
  permanent.permanent = true;
  commands.runCommands = true;
  std::vector<Case> cases = {
      {"terminal", plain, false, std::nullopt, true, true, true},
      {"empty KIRV_NO_TUI", plain, false, "", true, true, true},
      {"--json", plain, true, std::nullopt, true, true, false},
      {"--plan", plan, false, std::nullopt, true, true, false},
      {"--yes", yes, false, std::nullopt, true, true, false},
      {"--permanent", permanent, false, std::nullopt, true, true, false},
      {"--run-commands", commands, false, std::nullopt, true, true, false},
      {"KIRV_NO_TUI=1", plain, false, "1", true, true, false},
      {"KIRV_NO_TUI=no", plain, false, "no", true, true, false},
      {"stdin not a terminal", plain, false, std::nullopt, false, true, false},
      {"stdout not a terminal", plain, false, std::nullopt, true, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The run's host says what KIRV_NO_TUI is; the process says the
    // opposite, and is not asked.
    ScopedEnv env("KIRV_NO_TUI", tc.noTUI && !tc.noTUI->empty() ? std::nullopt : std::optional<std::string>("1"));
    std::vector<int> asked;
    auto host = std::make_shared<env::Host>(env::SystemHost());
    host->IsTerminal = [&](int fd) {
      asked.push_back(fd);
      return fd == 0 ? tc.inTerm : tc.outTerm;
    };
    host->Getenv = [&](std::string_view name) {
      return name == "KIRV_NO_TUI" ? tc.noTUI.value_or("") : env::SystemHost().Getenv(name);
    };
    Command c;
    RunSetup setup;
    setup.Host = host;
    bindRunSetup(c, setup);
    RunFlags flagVals;
    bindRunFlags(c, flagVals);
    flagVals.json = tc.json;
    FileReader in(0);
    FileWriter out(1);
    c.SetIn(&in);
    c.SetOut(&out);
    EXPECT_EQ(useReview(c, tc.flags), tc.want);
    // The streams are looked at only once the flags and the variable allow
    // the screen.
    bool flagsAllow = tc.name == "terminal" || tc.name == "empty KIRV_NO_TUI" || tc.name.starts_with("std");
    EXPECT_EQ(!asked.empty(), flagsAllow);
  }
}

// An outcome that moved the first items and failed the rest; it keeps the
// plan its result points into, as the screen's does.
ReviewOutcome outcomeOf(const std::string& home, int moved, int failed) {
  auto p = std::make_shared<plan::Plan>();
  for (int i = 0; i < moved + failed; ++i) {
    plan::Item& it = p->Items.emplace_back();
    it.ID = fmt::format("{:04d}", i + 1);
    it.Source = "zoom.cache";
    it.Path = home + "/Library/Caches/c" + std::to_string(i);
    it.Bytes = 1000;
    it.Risk = rules::kSafe;
    it.Action = rules::kQuarantine;
    it.Selected = true;
  }
  ReviewOutcome out;
  out.Plan = p;
  engine::ApplyResult& r = out.Result.emplace();
  r.RunID = "20260302-100000-7f3a";
  for (int i = 0; i < moved + failed; ++i) {
    const plan::Item& it = p->Items[static_cast<size_t>(i)];
    if (i < moved) {
      r.Moved.push_back(&it);
      r.Bytes += it.Bytes;
    } else {
      r.Failed.push_back({&it, Error::New("permission denied")});
    }
  }
  return out;
}

// What the command leaves after the screen: stdout, the error's exit code
// and text.
TEST(FinishReview, ReceiptOrNothingChangedThenTheExitCode) {
  const std::string home = "/Users/ann";
  const env::Env e = env::New(home);
  config::Config cfg;
  Time start = FromUnixNano(int64_t{1772445600} * 1000000000);
  StringWriter moved;
  ReviewOutcome applied = outcomeOf(home, 2, 0), failed = outcomeOf(home, 1, 2);
  writeResult(moved, e, *applied.Result, cfg, start, false, true);
  StringWriter partial;
  writeResult(partial, e, *failed.Result, cfg, start, false, true);

  struct Case {
    std::string name;
    ReviewOutcome out;
    std::optional<Error> err;
    std::string stdout_;
    int code;  // 0: no error
    std::string text;
  };
  ReviewOutcome none, cancelled, stopped, appliedErr;
  cancelled.Cancelled = true;
  applied.Start = start;
  failed.Start = start;
  stopped = applied;
  stopped.Cancelled = true;
  appliedErr = applied;
  appliedErr.Err = Error::New("write journal: no space left on device");
  std::vector<Case> cases = {
      {"q on the list", none, std::nullopt, "Nothing was changed.\n", 0, ""},
      {"ctrl+c on the list", cancelled, std::nullopt, "Nothing was changed.\n", 130, "cancelled"},
      {"the producer failed", none, Error::New("scan: boom"), "", 1, "scan: boom"},
      {"applied", applied, std::nullopt, moved.str(), 0, ""},
      {"two failed", failed, std::nullopt, partial.str(), 3, "2 items skipped or failed"},
      {"stopped while applying", stopped, std::nullopt, moved.str(), 130, "cancelled"},
      {"the apply's error", appliedErr, std::nullopt, moved.str(), 1, "write journal: no space left on device"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StringWriter w;
    Status st = finishReview(w, e, cfg, tc.out, tc.err);
    EXPECT_EQ(w.str(), tc.stdout_);
    if (tc.code == 0) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(exitCodeOf(Context::Background(), st.error()).code, tc.code);
    EXPECT_EQ(st.error().Message(), tc.text);
  }
}

// The screen says that its cut-short receipt is printed in full on quitting:
// every skipped and every failed path is there, none behind a count.
TEST(FinishReview, TheReceiptAfterTheScreenListsEveryPath) {
  const std::string home = "/Users/ann";
  ReviewOutcome out = outcomeOf(home, 1, 12);
  engine::ApplyResult& r = *out.Result;
  for (int i = 0; i < 12; ++i)
    r.Skipped.push_back({home + "/Library/Caches/s" + std::to_string(i), "zoom.cache", plan::kChanged, ""});
  StringWriter w;
  Status st = finishReview(w, env::New(home), config::Config{}, out, std::nullopt);
  EXPECT_FALSE(st);
  for (int i = 0; i < 12; ++i) {
    EXPECT_THAT(w.str(), HasSubstr("~/Library/Caches/s" + std::to_string(i) + "\n"));
    EXPECT_THAT(w.str(), HasSubstr("~/Library/Caches/c" + std::to_string(i + 1) + " "));
  }
  EXPECT_THAT(w.str(), ::testing::Not(HasSubstr("more")));
}

// kirv clean in a terminal: nothing is printed before the screen, the screen
// gets the command's streams and a producer that makes the clean plan, and
// what it hands back becomes the output and the exit code.
class CleanReview : public testing::Home {
 protected:
  CleanReview() {
    file("Library/Caches/us.zoom.xos/blob", std::string(50000, 'z'));
    open.host->IsTerminal = [](int) { return true; };
  }

  ScopedEnv noTUI_{"KIRV_NO_TUI", std::nullopt};
};

TEST_F(CleanReview, TheScreenGetsTheCleanPlanAndItsOutcomeIsTheExitCode) {
  std::optional<plan::Plan> made;
  bool sawWhy = false;
  ReviewOutcome outcome;
  outcome.Cancelled = true;
  fakeReview = [&](const Context& ctx, const env::Env& env, const config::Config&, std::string_view,
                   const PlanFunc& planFn, const review::WhyFunc& why, const tui::Options&) {
    EXPECT_EQ(env.Home, e.Home);
    sawWhy = static_cast<bool>(why);
    auto p = planFn(ctx, [](const walk::Event&) {});
    EXPECT_TRUE(p) << p.error().Message();
    if (p) made = *p;
    return review::Closed{outcome, std::nullopt};
  };
  testing::Outcome r = run({"clean"});
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.out, "Nothing was changed.\n");
  EXPECT_EQ(r.err, "kirv: cancelled\n");
  EXPECT_TRUE(sawWhy);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Kind, "clean");
  ASSERT_EQ(made->Items.size(), 1u);
  EXPECT_EQ(made->Items[0].Path, at("Library/Caches/us.zoom.xos"));
  EXPECT_TRUE(made->Items[0].Selected);
  EXPECT_TRUE(testkit::Exists(at("Library/Caches/us.zoom.xos/blob")));
}

// kirv large without picks in a terminal: the screen gets the finder's plan
// and no list is printed.
TEST_F(CleanReview, LargeWithoutPicksOpensTheScreen) {
  file("Movies/old.mov", std::string(100000, 'm'));
  std::optional<plan::Plan> made;
  fakeReview = [&](const Context& ctx, const env::Env&, const config::Config&, std::string_view, const PlanFunc& planFn,
                   const review::WhyFunc&, const tui::Options&) {
    auto p = planFn(ctx, [](const walk::Event&) {});
    if (p) made = *p;
    return review::Closed{};
  };
  testing::Outcome r = run({"large", "--min-size", "1KB", "--older-than", "0d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing was changed.\n");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Kind, "large");
  ASSERT_EQ(made->Items.size(), 1u);
  EXPECT_EQ(made->Items[0].Path, at("Movies/old.mov"));
  EXPECT_FALSE(made->Items[0].Selected);

  // With a pick the screen stays shut: the plain question.
  made.reset();
  testing::Outcome picked = run({"large", "--min-size", "1KB", "--older-than", "0d", "--pick", "1"}, "n\n");
  EXPECT_EQ(picked.code, 2);
  EXPECT_FALSE(made);
}

// The finders' commands without picks in a terminal: the screen gets each
// one's plan and no list is printed; what the search passed over is said
// after the screen has closed, where it can be read.
TEST_F(CleanReview, EachFinderOpensTheScreenAndWarnsAfterIt) {
  open.host->VolumesDir = at("Volumes");
  testing::changedAgo(file("Downloads/old.pkg", "p"), testing::days(40));
  file("Library/Application Support/MobileSync/Backup/00008101-A/Manifest.db", "m");
  file("Documents/empty.txt", "");
  file("elsewhere/note.txt", "n");
  std::filesystem::create_symlink(at("elsewhere"), at(".Trash"));
  struct Case {
    Args args;
    std::string kind;
    std::string item;
    bool selected = false;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"installer"}, "installer", "Downloads/old.pkg", true, ""},
      {{"backups"}, "backups", "Library/Application Support/MobileSync/Backup/00008101-A", false, ""},
      {{"tidy", at("Documents")}, "tidy", "Documents/empty.txt", false, ""},
      {{"trash"},
       "trash",
       "",
       false,
       "kirv: warning: Kirv leaves the Trash folder ~/.Trash alone: ~/.Trash is a symbolic link\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    std::optional<plan::Plan> made;
    fakeReview = [&](const Context& ctx, const env::Env&, const config::Config&, std::string_view,
                     const PlanFunc& planFn, const review::WhyFunc&, const tui::Options&) {
      auto p = planFn(ctx, [](const walk::Event&) {});
      EXPECT_TRUE(p) << p.error().Message();
      if (p) made = *p;
      return review::Closed{};
    };
    testing::Outcome r = run(tc.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Nothing was changed.\n");
    EXPECT_EQ(r.err, tc.err);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Kind, tc.kind);
    std::vector<std::pair<std::string, bool>> items;
    for (const plan::Item& it : made->Items) items.emplace_back(it.Path, it.Selected);
    if (tc.item.empty())
      EXPECT_THAT(items, ::testing::IsEmpty());
    else
      EXPECT_THAT(items, ::testing::ElementsAre(std::pair(at(tc.item), tc.selected)));
  }
}

// A finder's command opens the screen under its tool's title (which also
// makes it say "Looking" while it searches), exactly as the menu opens that
// tool; clean's screen is the plain review.
TEST_F(CleanReview, EachFinderTitlesItsScreenAsTheMenuDoes) {
  file("Documents/note.txt", "n");
  file("Pictures/note.txt", "p");
  struct Case {
    Args args;
    std::string title;
  };
  const std::vector<Case> cases = {
      {{"clean"}, ""},
      {{"large"}, "large old files"},
      {{"installer"}, "old installers"},
      {{"backups"}, "iPhone and iPad backups"},
      {{"trash"}, "empty the Trash"},
      {{"tidy", at("Documents")}, "empty folders and broken links"},
      {{"dupes", at("Documents")}, "duplicate files"},
      {{"similar", at("Pictures")}, "similar photos"},
  };
  std::vector<std::string> titles;
  fakeReview = [&](const Context&, const env::Env&, const config::Config&, std::string_view title, const PlanFunc&,
                   const review::WhyFunc&, const tui::Options&) {
    titles.emplace_back(title);
    return review::Closed{};
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[0]);
    titles.clear();
    testing::Outcome r = run(tc.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Nothing was changed.\n");
    EXPECT_THAT(titles, ::testing::ElementsAre(tc.title));
    if (tc.title.empty()) continue;
    titles.clear();
    EXPECT_TRUE(runTool(cmd(), tc.args[0], {}, ""));
    EXPECT_THAT(titles, ::testing::ElementsAre(tc.title)) << "the menu's tool";
  }
}

TEST_F(CleanReview, KIRV_NO_TUITakesThePlainQuestion) {
  int opened = 0;
  fakeReview = [&](const Context&, const env::Env&, const config::Config&, std::string_view, const PlanFunc&,
                   const review::WhyFunc&, const tui::Options&) {
    ++opened;
    return review::Closed{};
  };
  ScopedEnv off("KIRV_NO_TUI", "1");
  testing::Outcome r = run({"clean"}, "n\n");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("to quarantine? [y/N] "));
}

}  // namespace
}  // namespace kirv::cli
