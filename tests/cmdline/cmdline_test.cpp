/*
 * Builds a small command tree and checks how an argument list becomes a chosen command, flag
 * values, positional arguments, an error or help text. The Tree constructor binds flags to its own
 * fields and gives runnable commands a recorder; run() executes the root, and the test then reads
 * the fields. An empty ran means that no command body was reached. Fields keep their values
 * between runs of the same Tree, so cases that must not affect each other build a new one.
 */
#include "cmdline/cmdline.hpp"

#include <gtest/gtest.h>

namespace kirv::cmdline {
namespace {

// A small tree: root (json, progress persistent), clean (flags of each
// kind), config with show, and a no-arguments command.
struct Tree {
  bool json = false;
  std::string progress;
  bool yes = false, verbose = false;
  std::string plan;
  int64_t top = 0;
  std::vector<std::string> only;
  std::string ran;
  Args got;
  StringWriter out;
  // Declared last, so it is destroyed first, while the fields that its flags, output and recorders
  // point to still exist. Those pointers also mean that a Tree must stay where it was built.
  std::unique_ptr<Command> root;

  Tree() {
    root = std::make_unique<Command>();
    root->Use = "kirv";
    root->Short = "the root";
    root->SetOut(&out);
    root->PersistentFlags().Bool(&json, "json", "", false, "print one JSON document on stdout");
    root->PersistentFlags().String(&progress, "progress", "", "", "progress events on stderr: \"ndjson\"");
    // The help output lists groups in the order they are added here, which the first Help test
    // relies on.
    root->AddGroup({"clean", "Clean:"});
    root->AddGroup({"look", "Look:"});

    auto clean = std::make_unique<Command>();
    clean->Use = "clean";
    clean->Short = "Clean things";
    clean->GroupID = "clean";
    clean->Flags().Bool(&yes, "yes", "y", false, "do not ask");
    clean->Flags().Bool(&verbose, "verbose", "v", false, "list every path");
    clean->Flags().String(&plan, "plan", "", "", "write the plan to FILE");
    clean->Flags().Int(&top, "top", "n", 20, "how many");
    clean->Flags().Strings(&only, "only", "", "select only this (repeatable)");
    clean->Run = record("clean");
    root->AddCommand(std::move(clean));

    // This command has no Run of its own; executing it prints its help instead.
    auto config = std::make_unique<Command>();
    config->Use = "config";
    config->Short = "Settings";
    config->GroupID = "look";
    auto show = std::make_unique<Command>();
    show->Use = "show";
    show->Short = "Show them";
    // With this rule an extra argument is reported as an unknown command, while ExactArgs below
    // reports the counts.
    show->ArgRule = NoArgs();
    show->Run = record("show");
    config->AddCommand(std::move(show));
    root->AddCommand(std::move(config));

    auto hidden = std::make_unique<Command>();
    hidden->Use = "agent";
    hidden->Hidden = true;
    hidden->Run = record("agent");
    root->AddCommand(std::move(hidden));

    auto two = std::make_unique<Command>();
    two->Use = "two A B";
    two->Short = "Takes two";
    two->ArgRule = ExactArgs(2);
    two->Run = record("two");
    root->AddCommand(std::move(two));
    root->AddHelpAndCompletion();
  }

  RunFunc record(std::string name) {
    // The name is captured by value because the parameter is gone by the time the command runs.
    return [this, name](Command&, const Args& args) -> Status {
      ran = name;
      got = args;
      return {};
    };
  }

  Status run(Args args) { return root->Execute(args); }
};

TEST(Parse, PicksCommandAndReadsFlagsOfEveryKind) {
  Tree t;
  // One line covers the forms: -yv sets two shorthands, --plan takes the next argument, and
  // --top=5 carries its value. "x,y" is split at the comma and the later --only=z is appended,
  // giving x, y, z. "a" stays positional between flags, and after "--" even --not-a-flag is
  // positional.
  ASSERT_TRUE(t.run({"--json", "clean", "-yv", "a", "--plan", "p.json", "--top=5", "--only", "x,y", "--only=z", "--",
                     "--not-a-flag"}));
  EXPECT_EQ(t.ran, "clean");
  EXPECT_TRUE(t.json);
  EXPECT_TRUE(t.yes);
  EXPECT_TRUE(t.verbose);
  EXPECT_EQ(t.plan, "p.json");
  EXPECT_EQ(t.top, 5);
  EXPECT_EQ(t.only, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(t.got, (Args{"a", "--not-a-flag"}));
  EXPECT_EQ(t.root->Executed()->CommandPath(), "kirv clean");
  // Changed() on the subcommand also answers for the root's persistent flags, and tells a flag
  // that was given from one left at its default.
  EXPECT_TRUE(t.root->Executed()->Changed("json"));
  EXPECT_FALSE(t.root->Executed()->Changed("progress"));
}

TEST(Parse, FlagValueIsNotTakenForACommand) {
  Tree t;
  // The first "clean" is the value of --progress and the second is the command. A search for the
  // first word without a dash would pick the wrong one and leave "clean" as an argument.
  ASSERT_TRUE(t.run({"--progress", "clean", "clean"}));
  EXPECT_EQ(t.progress, "clean");
  EXPECT_EQ(t.ran, "clean");
  EXPECT_TRUE(t.got.empty());
}

TEST(Parse, Errors) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"kirv\""},
      {{"clen"}, "unknown command \"clen\" for \"kirv\"; did you mean \"clean\"?"},
      {{"config", "bogus"}, "unknown command \"bogus\" for \"kirv config\""},
      {{"config", "show", "extra"}, "unknown command \"extra\" for \"kirv config show\""},
      {{"clean", "--bogus"}, "unknown flag: --bogus"},
      {{"clean", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"clean", "-yx"}, "unknown shorthand flag: 'x' in -yx"},
      {{"clean", "--plan"}, "flag needs an argument: --plan"},
      {{"clean", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"clean", "--top", "abc"},
       "invalid argument \"abc\" for \"--top\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"clean", "--yes=maybe"},
       "invalid argument \"maybe\" for \"--yes\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"clean", "---x"}, "bad flag syntax: ---x"},
      {{"two", "a"}, "accepts 2 arg(s), received 1"},
      {{"help", "nosuch"}, "unknown help topic \"nosuch\""},
  };
  for (const auto& c : cases) {
    // A new Tree for each case keeps ran empty, so the last check proves that this case ran
    // nothing.
    Tree t;
    Status st = t.run(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    // Each of these errors must be recognisable as a UsageError by type, not just by its text.
    EXPECT_NE(st.error().As<UsageError>(), nullptr) << c.want;
    EXPECT_EQ(t.ran, "") << c.want;
  }
}

TEST(Parse, UnknownCommandIsRefusedBeforeAnyFlagIsRead) {
  Tree t;
  // The command is resolved first, so the valid --json after the bad name is never stored.
  ASSERT_FALSE(t.run({"nosuch", "--json"}));
  EXPECT_FALSE(t.json);
}

TEST(Parse, FlagsAreStoredUntilTheFirstBadOne) {
  Tree t;
  // Flags are stored from left to right until one fails. Here --json comes before --bogus and is
  // kept; in the second run the order is reversed and it stays false. Executed() still names the
  // chosen command after the failure.
  ASSERT_FALSE(t.run({"config", "show", "--json", "--bogus"}));
  EXPECT_TRUE(t.json);
  EXPECT_EQ(t.root->Executed()->CommandPath(), "kirv config show");
  Tree u;
  ASSERT_FALSE(u.run({"config", "show", "--bogus", "--json"}));
  EXPECT_FALSE(u.json);
}

TEST(Parse, RegisteringResetsBoundValues) {
  bool flag = true;
  std::string text = "left over";
  Command c;
  // Registering writes the default into the bound variable at once, before any parsing, so a value
  // left over from earlier does not survive.
  c.Flags().Bool(&flag, "f", "", false, "");
  c.Flags().String(&text, "t", "", "", "");
  EXPECT_FALSE(flag);
  EXPECT_EQ(text, "");
}

TEST(Parse, PreRunHookRunsOnlyAfterArgumentsPass) {
  Tree t;
  int hooks = 0;
  // The hook is set on the root but runs for the subcommand, and receives the chosen command
  // rather than the root.
  t.root->PersistentPreRun = [&](Command& c, const Args&) -> Status {
    ++hooks;
    EXPECT_EQ(c.Name(), "two");
    return {};
  };
  ASSERT_FALSE(t.run({"two", "a"}));
  EXPECT_EQ(hooks, 0);
  ASSERT_TRUE(t.run({"two", "a", "b"}));
  EXPECT_EQ(hooks, 1);
}

TEST(Help, GroupsInOrderSortedHiddenLeftOut) {
  Tree t;
  ASSERT_TRUE(t.run({"--help"}));
  const std::string& h = t.out.str();
  EXPECT_EQ(h.find("the root\n\nUsage:\n  kirv [command]\n"), 0u) << h;
  // Each search text joins a heading to the first command under it, so a match also fixes which
  // command leads the group. "completion" leads the last section, which collects commands without
  // a group.
  size_t clean = h.find("\nClean:\n  clean ");
  size_t look = h.find("\nLook:\n  config ");
  size_t extra = h.find("\nAdditional Commands:\n  completion ");
  ASSERT_NE(clean, std::string::npos) << h;
  ASSERT_NE(look, std::string::npos) << h;
  ASSERT_NE(extra, std::string::npos) << h;
  EXPECT_LT(clean, look);
  EXPECT_LT(look, extra);
  // The word occurs in no other text of the tree, so a plain search is enough to show that the
  // hidden command is left out.
  EXPECT_EQ(h.find("agent"), std::string::npos);
  EXPECT_NE(h.find("      --json              print one JSON document on stdout\n"), std::string::npos) << h;
  EXPECT_NE(h.find("      --progress string   progress events on stderr: \"ndjson\"\n"), std::string::npos) << h;
  EXPECT_TRUE(t.ran.empty());
}

TEST(Help, SubcommandHelpListsOwnAndGlobalFlags) {
  Tree t;
  ASSERT_TRUE(t.run({"help", "clean"}));
  const std::string& h = t.out.str();
  EXPECT_NE(h.find("Usage:\n  kirv clean [flags]\n"), std::string::npos) << h;
  EXPECT_NE(h.find("  -n, --top int"), std::string::npos) << h;
  EXPECT_NE(h.find("(default 20)"), std::string::npos) << h;
  EXPECT_NE(h.find("      --only strings"), std::string::npos) << h;
  EXPECT_NE(h.find("Global Flags:\n      --json"), std::string::npos) << h;
  // Clearing the output makes sure that the next search sees only the help printed by the second
  // run.
  t.out.clear();
  ASSERT_TRUE(t.run({"config"}));  // a command that only groups others prints its help
  EXPECT_NE(t.out.str().find("Available Commands:\n  show "), std::string::npos) << t.out.str();
}

}  // namespace
}  // namespace kirv::cmdline
