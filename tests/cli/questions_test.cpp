// The question before a change, and the cleanup flags' checks and selection.
#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "cli/detail.hpp"

namespace kirv::cli {
namespace {

// Feeds scripted answers to the two confirmation questions and checks the status, the exit code
// and the exact prompt, then checks the cleanup flags, the risk limit and which plan items end up
// selected. ask joins an input string and a captured stderr to a fresh Command and returns both
// results as one Asked. declined and noAnswer then tell the two failures apart.
struct Asked {
  Status st;
  std::string err;
};

template <typename F>
Asked ask(std::string input, F confirm) {
  Command c;
  StringReader in(std::move(input));
  StringWriter err;
  // The command is handed pointers to these locals, so confirm has to finish before they go out of
  // scope; Asked keeps the prompt as a string of its own.
  c.SetIn(&in);
  c.SetErr(&err);
  Status st = confirm(c, "Move 2 items (1.0 KB) to quarantine?");
  return {std::move(st), err.str()};
}

// Told apart by message text alone, so errDeclined and errNoAnswer must keep different messages. A
// success gives false in both helpers.
bool declined(const Status& st) { return !st && st.error().Message() == errDeclined().Message(); }
bool noAnswer(const Status& st) { return !st && st.error().Message() == errNoAnswer().Message(); }

TEST(Questions, ConfirmYes) {
  // An empty line declines, while input that ends before any character is no answer. A "y" without
  // a newline still counts. Case, outer blanks and the \r are ignored, but the whole line must
  // match, so "yes please" declines.
  struct Case {
    const char* input;
    int want;  // 0 go on, 1 declined, 2 no answer
  } cases[] = {
      {"y\n", 0}, {"Y\n", 0}, {"YES\r\n", 0},      {"  yes  \n", 0}, {"y", 0},
      {"\n", 1},  {"n\n", 1}, {"yes please\n", 1}, {"", 2},
  };
  for (const Case& c : cases) {
    Asked a = ask(c.input, confirmYes);
    bool ok = c.want == 0 ? a.st.has_value() : c.want == 1 ? declined(a.st) : noAnswer(a.st);
    EXPECT_TRUE(ok) << c.input << " wanted " << c.want;
  }
  EXPECT_EQ(ask("y\n", confirmYes).err, "Move 2 items (1.0 KB) to quarantine? [y/N] ");
  // No answer ends the prompt's line so the error starts on a fresh one.
  EXPECT_EQ(ask("", confirmYes).err, "Move 2 items (1.0 KB) to quarantine? [y/N] \n");
}

TEST(Questions, ConfirmDeleteWantsTheExactWord) {
  EXPECT_TRUE(ask("  delete \n", confirmDelete).st);
  // An answer that confirmYes accepts is not enough here; outer blanks are dropped, but case
  // counts.
  EXPECT_TRUE(declined(ask("y\n", confirmDelete).st));
  EXPECT_TRUE(declined(ask("Delete\n", confirmDelete).st));
  EXPECT_TRUE(declined(ask("DELETE\n", confirmDelete).st));
  EXPECT_TRUE(noAnswer(ask("", confirmDelete).st));
  EXPECT_EQ(ask("delete\n", confirmDelete).err, "Move 2 items (1.0 KB) to quarantine? Type \"delete\" to go on: ");
}

// Declining and giving no answer differ in message but share exit code 2.
TEST(Questions, AnswersAreUsageErrors) {
  ExitCode code = exitCodeOf(Context::Background(), ask("n\n", confirmYes).st.error());
  EXPECT_EQ(code.code, 2);
  code = exitCodeOf(Context::Background(), ask("", confirmYes).st.error());
  EXPECT_EQ(code.code, 2);
}

TEST(Questions, AnInterruptEndsTheQuestion) {
  // Even with an answer waiting: the user asked to stop, and nothing has
  // changed yet.
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the question is asked: confirmYes would otherwise accept the waiting "y" and
  // confirmDelete would decline it, so ErrCanceled from both shows that the context decides.
  ctx.Cancel();
  for (auto confirm : {confirmYes, confirmDelete}) {
    Command c;
    StringReader in("y\n");
    StringWriter err;
    c.SetIn(&in);
    c.SetErr(&err);
    c.SetContext(ctx);
    Status st = confirm(c, "Move 2 items (1.0 KB) to quarantine?");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCanceled));
    // 130 is the shell's usual code for an interrupt, 128 + 2 for SIGINT.
    EXPECT_EQ(exitCodeOf(ctx, st.error()).code, 130);
    // The stderr line that follows starts on a line of its own.
    EXPECT_EQ(err.str().back(), '\n');
  }
}

TEST(Questions, ReadsOnlyTheAnswersLine) {
  Command c;
  StringReader in("y\nsecond\n");
  StringWriter err;
  c.SetIn(&in);
  c.SetErr(&err);
  ASSERT_TRUE(confirmYes(c, "q?"));
  // A second read on the same command must still find the next line, so the first may not swallow
  // input past its own newline.
  auto rest = readAnswer(c);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "second");
}

TEST(CleanupFlags, Check) {
  // Each rejected row holds a single conflict, so the order of the checks is not pinned down.
  // --json needs --yes or a plan file, and --permanent with --run-commands passes once no plan is
  // named.
  struct Case {
    std::string plan;
    bool yes, permanent, runCommands, json;
    std::string err;  // empty: accepted
  } cases[] = {
      {"p.json", false, true, false, false,
       "--plan changes nothing, so --permanent has no effect; give --permanent "
       "to apply or to the command that applies the plan"},
      {"p.json", false, false, true, false,
       "--plan changes nothing, so --run-commands has no effect; give --run-commands to apply"},
      {"-", false, false, false, true, "--plan - already prints the plan as JSON; drop --json"},
      {"p.json", false, false, false, true, ""},
      {"", false, false, false, true,
       "--json cannot ask for confirmation; add --yes, or use --plan FILE to only write the plan"},
      {"", true, false, false, true, ""},
      {"", false, true, true, false, ""},
  };
  for (const Case& c : cases) {
    Command cmd;
    RunFlags flagVals;
    // check receives only the command and f, so --json reaches it through the bound flagVals,
    // which must outlive the call.
    bindRunFlags(cmd, flagVals);
    flagVals.json = c.json;
    CleanupFlags f;
    f.planFile = c.plan;
    f.yes = c.yes;
    f.permanent = c.permanent;
    f.runCommands = c.runCommands;
    Status st = f.check(cmd);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.plan << " " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.err;
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_EQ(exitCodeOf(Context::Background(), st.error()).code, 2);
    }
  }
}

TEST(CleanupFlags, MaxRisk) {
  config::Config cfg = config::Defaults();
  EXPECT_EQ(*maxRiskOf("", "", cfg), "moderate");
  // An explicit risk wins, and the profile beside it is not even validated. Without one the
  // profile argument decides, then cfg.Profile.
  EXPECT_EQ(*maxRiskOf("risky", "not-a-profile", cfg), "risky");
  EXPECT_EQ(*maxRiskOf("", "aggressive", cfg), "risky");
  cfg.Profile = "conservative";
  EXPECT_EQ(*maxRiskOf("", "", cfg), "safe");
  auto bad = maxRiskOf("Safe", "", cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "--risk must be safe, moderate or risky, not \"Safe\"");
  auto badProfile = maxRiskOf("", "wild", cfg);
  ASSERT_FALSE(badProfile);
  EXPECT_EQ(badProfile.error().Message(), "--profile must be conservative, standard or aggressive, not \"wild\"");
}

TEST(CleanupFlags, SelectItems) {
  auto item = [](std::string source, std::string risk) {
    plan::Item it;
    it.Source = std::move(source);
    it.Risk = rules::Risk::Parse(risk);
    it.Selected = true;
    return it;
  };
  plan::Plan p;
  // "browsers" is a source named like a category, and "odd" carries a risk outside the three
  // levels. Neither has an entry in the category map.
  p.Items = {item("chrome.cache", "safe"), item("firefox.cache", "moderate"), item("xcode.derived-data", "safe"),
             item("browsers", "safe"),     item("big.risk", "risky"),         item("odd", "weird")};
  std::map<std::string, std::string> category = {
      {"chrome.cache", "browsers"}, {"firefox.cache", "browsers"}, {"xcode.derived-data", "dev"}, {"big.risk", "dev"}};
  auto selected = [&] {
    std::vector<std::string> out;
    for (const auto& it : p.Items)
      if (it.Selected) out.push_back(it.Source);
    return out;
  };
  selectItems(p, "moderate", {"browsers"}, {}, category);
  EXPECT_EQ(selected(), (std::vector<std::string>{"chrome.cache", "firefox.cache", "browsers"}));
  // An exclusion beats an inclusion: chrome.cache matches the category but is dropped by its
  // source.
  selectItems(p, "moderate", {"browsers"}, {"chrome.cache"}, category);
  EXPECT_EQ(selected(), (std::vector<std::string>{"firefox.cache", "browsers"}));
  // Flags are worked out afresh on each call, so chrome.cache returns after the exclusion above.
  // With no category filter, only its unknown risk keeps "odd" out.
  selectItems(p, "safe", {}, {}, category);
  EXPECT_EQ(selected(), (std::vector<std::string>{"chrome.cache", "xcode.derived-data", "browsers"}));
  selectItems(p, "risky", {"dev"}, {}, category);
  EXPECT_EQ(selected(), (std::vector<std::string>{"xcode.derived-data", "big.risk"}));
}

}  // namespace
}  // namespace kirv::cli
