// The layer check, run on copies of the tree with one arrow bent.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/process.hpp"
#include "testkit/testkit.hpp"

namespace kirv {
namespace {

namespace fs = std::filesystem;

// A copy of what the check reads: the top CMakeLists.txt and the src,
// tests and bench folders.
void CopyTree(const std::string& to) {
  // The target folder must exist already. These filesystem calls throw on failure, so a partial
  // copy ends the test instead of being checked.
  const fs::path from = KIRV_SOURCE_DIR;
  fs::copy_file(from / "CMakeLists.txt", fs::path(to) / "CMakeLists.txt");
  for (const char* dir : {"src", "tests", "bench"})
    fs::copy(from / dir, fs::path(to) / dir, fs::copy_options::recursive);
}

// Puts line after the first line of file (inside the copy).
void AddLine(const std::string& root, const std::string& file, const std::string& line) {
  std::string text = testkit::ReadFile(root + "/" + file);
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << file;
  text.insert(nl + 1, line + "\n");
  testkit::WriteFile(root + "/" + file, text);
}

// Changes the first occurrence only. Text that is not found fails the test, so a case cannot
// silently run on an unbent tree after the real file has changed.
void Replace(const std::string& root, const std::string& file, const std::string& from, const std::string& to) {
  std::string text = testkit::ReadFile(root + "/" + file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << file << " has no " << from;
  text.replace(at, from.size(), to);
  testkit::WriteFile(root + "/" + file, text);
}

proc::Output Check(const std::string& root) {
  proc::Cmd cmd;
  // The script comes from the source tree itself; only the tree it inspects is the copy.
  cmd.Program = std::string(KIRV_SOURCE_DIR) + "/scripts/check-layers";
  cmd.Args = {root};
  // With the two streams merged, the tests find the script's messages in StdoutBytes whichever
  // stream it wrote to.
  cmd.MergeOutput = true;
  auto r = proc::Run(Context::Background(), cmd);
  if (r) return *r;
  // A run that ends with a failing exit code comes back as an error carrying its output, and for
  // the bent trees that is the expected result. An error without output means the script did not
  // run properly, so it fails the test.
  const proc::Output* out = proc::OutputOf(r.error());
  EXPECT_NE(out, nullptr) << r.error().Message();
  return out ? *out : proc::Output{};
}

// This is the baseline for the bent cases: an unchanged copy has to pass, or their failures would
// prove nothing about the bend.
TEST(Layers, TheTreeAsItIsPasses) {
  testkit::TempDir dir;
  CopyTree(dir.path());
  proc::Output out = Check(dir.path());
  EXPECT_EQ(out.ExitCode, 0) << out.StdoutBytes;
}

TEST(Layers, BentArrowsFailNamingBothEnds) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> bend;
    std::string want;  // a line of the check's output
  };
  const Case cases[] = {
      {"a module includes one it does not link",
       [](const std::string& r) { AddLine(r, "src/walk/walk.cpp", "#include \"cli/cli.hpp\""); },
       "src/walk/walk.cpp:2: walk includes cli/cli.hpp, but walk does not link cli"},
      {"a public header includes one it does not link",
       [](const std::string& r) { AddLine(r, "src/plan/plan.hpp", "#include \"engine/engine.hpp\""); },
       "src/plan/plan.hpp:2: plan includes engine/engine.hpp, but plan does not link engine"},
      {"a module includes the internals of one it links",
       [](const std::string& r) { AddLine(r, "src/review/model.cpp", "#include \"engine/detail.hpp\""); },
       "src/review/model.cpp:2: review includes engine/detail.hpp, the internals of engine"},
      {"tests include a module they do not link",
       [](const std::string& r) { AddLine(r, "tests/walk/walk_test.cpp", "#include \"fsop/fsop.hpp\""); },
       "tests/walk/walk_test.cpp:2: tests/walk includes fsop/fsop.hpp, but tests/walk does not link fsop"},
      {"a module links one listed below it",
       [](const std::string& r) {
         // Moves walk from its place above fsop to the line just after it. The link from fsop to
         // walk stays as it was, so only the listing order is wrong.
         Replace(r, "CMakeLists.txt", "add_subdirectory(src/walk)\n", "");
         Replace(r, "CMakeLists.txt", "add_subdirectory(src/fsop)\n",
                 "add_subdirectory(src/fsop)\nadd_subdirectory(src/walk)\n");
       },
       "CMakeLists.txt: fsop links walk, which is listed below it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one bend from adding to the next.
    testkit::TempDir dir;
    CopyTree(dir.path());
    c.bend(dir.path());
    proc::Output out = Check(dir.path());
    EXPECT_EQ(out.ExitCode, 1);
    // The added newline ties the match to the end of an output line, so a longer message with the
    // same beginning does not count.
    EXPECT_NE(out.StdoutBytes.find(c.want + "\n"), std::string::npos) << out.StdoutBytes;
  }
}

TEST(Layers, WhatALinkedModuleLinksMayBeIncluded) {
  // review links engine, which links fsop: fsop's face is in reach.
  testkit::TempDir dir;
  CopyTree(dir.path());
  // This is the public header; the bent case above shows that a detail.hpp is refused even from a
  // directly linked module.
  AddLine(dir.path(), "src/review/model.cpp", "#include \"fsop/fsop.hpp\"");
  proc::Output out = Check(dir.path());
  EXPECT_EQ(out.ExitCode, 0) << out.StdoutBytes;
}

}  // namespace
}  // namespace kirv
