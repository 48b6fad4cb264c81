// The program as a whole: exit codes, the stderr line and the envelope.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

// The envelope is checked twice: parsed, for its values, and as raw text, for its layout, since a
// JSON parser accepts any spacing and key order.
TEST(Program, VersionEnvelope) {
  Home h;
  Result r = h.Run({"version", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["schema_version"], 1);
  EXPECT_EQ((*doc)["command"], "version");
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_EQ((*doc)["data"]["version"].get<std::string>().size() >= 3, true);
  // An opening brace, a newline, two spaces and the 16 characters of the quoted key make exactly
  // 20.
  EXPECT_EQ(r.out.substr(0, 20), "{\n  \"schema_version\"");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(Program, UnknownCommandWithJson) {
  Home h;
  Result r = h.Run({"nosuch", "--json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kirv: unknown command", 0), 0u) << r.err;
  // One newline means one line of error text. Even with --json the error goes to stderr, and
  // stdout stays empty.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Program, HelpGroupsInOrder) {
  Home h;
  Result r = h.Run({"--help"});
  EXPECT_EQ(r.code, 0);
  size_t clean = r.out.find("\nClean:\n"), look = r.out.find("\nLook:\n"), settings = r.out.find("\nSettings:\n");
  // These checks come before the comparisons because npos is the largest size_t: a missing
  // Settings heading would still compare as greater than look.
  ASSERT_NE(settings, std::string::npos) << r.out;
  ASSERT_NE(clean, std::string::npos) << r.out;
  ASSERT_NE(look, std::string::npos) << r.out;
  EXPECT_LT(clean, look);
  EXPECT_LT(look, settings);
  EXPECT_EQ(r.out.find("agent"), std::string::npos);
}

TEST(Program, CompletionScriptsParse) {
  Home h;
  struct Shell {
    const char* name;
    const char* check;
  } shells[] = {{"bash", "/bin/bash"}, {"zsh", "/usr/bin/zsh"}, {"fish", "/usr/bin/fish"}};
  for (const auto& sh : shells) {
    Result r = h.Run({"completion", sh.name});
    ASSERT_EQ(r.code, 0) << sh.name << r.err;
    auto path = proc::LookPath(sh.name);
    if (!path) {
      // A missing shell fails the test, but the loop goes on so that the other shells are still
      // checked.
      ADD_FAILURE() << sh.name << " is not installed; scripts/install-deps installs it";
      continue;
    }
    testkit::TempDir dir;
    testkit::WriteFile(dir / "script", r.out);
    proc::Cmd check;
    check.Program = *path;
    // With -n each shell reads the script and reports syntax errors without running it.
    check.Args = {"-n", dir / "script"};
    auto got = proc::Run(Context::Background(), check);
    EXPECT_TRUE(got) << sh.name << ": " << (got ? "" : got.error().Message()) << "\n"
                     << (proc::OutputOf(got.error()) ? proc::OutputOf(got.error())->StderrBytes : "");
  }
}

TEST(Program, BashCompletionCompletes) {
  Home h;
  Result script = h.Run({"completion", "bash"});
  ASSERT_EQ(script.code, 0);
  testkit::TempDir dir;
  // The extra lines set COMP_WORDS and COMP_CWORD as bash does when Tab is pressed, then call the
  // completion function directly. COMP_CWORD counts from 0, the program's own name, so 2 with an
  // empty word asks for what may follow "completion".
  testkit::WriteFile(dir / "c.bash",
                     script.out +
                         "COMP_WORDS=(kirv comp); COMP_CWORD=1; _kirv_complete; echo \"${COMPREPLY[*]}\"\n"
                         "COMP_WORDS=(kirv completion ''); COMP_CWORD=2; _kirv_complete; "
                         "echo \"${COMPREPLY[*]}\"\n"
                         "COMP_WORDS=(kirv --j); COMP_CWORD=1; _kirv_complete; echo \"${COMPREPLY[*]}\"\n");
  proc::Cmd bash;
  bash.Program = "bash";
  bash.Args = {dir / "c.bash"};
  auto got = proc::Run(Context::Background(), bash);
  ASSERT_TRUE(got) << got.error().Message();
  // One output line per call: "comp" has a single match, the empty word gets all three shells on
  // one line, and "--j" becomes --json.
  EXPECT_EQ(got->StdoutBytes, "completion\nbash fish zsh\n--json\n");
}

}  // namespace
}  // namespace kirv::e2e
