/*
 * Pins down the path functions, which are mostly lexical: they work on the text alone, so ".."
 * removes the element before it whether or not that is a link. Tables pair inputs with exact
 * results for Clean, Join, Split and its relatives, Within and Rel. Abs also depends on the
 * working directory, CStr guards paths that go to system calls, and the last test checks the
 * temporary folders that other tests build on.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::path {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Path, Clean) {
  // A ".." removes the name before it, stays when a relative path has none left, and disappears at
  // the root. In "abc/def/../../../ghi/jkl/../../../mno" the first two remove def and abc and the
  // third stays; the next two remove jkl and ghi and the last stays, giving "../../mno".
  const Case cases[] = {
      // Already clean.
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Empty is the current folder.
      {"", "."},
      // Trailing and doubled slashes.
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//a", "/a"},
      {"///", "/"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"a/../b:/../../c", "../c"},
      // Names that only look like dots.
      {"a/.../b", "a/.../b"},
      {"a/..b/.c", "a/..b/.c"},
      // Combinations.
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // A cleaned path must be a fixed point, so that cleaning again at another layer cannot change
    // it.
    EXPECT_EQ(Clean(c.want), c.want) << "cleaning twice changes " << c.want;
  }
}

TEST(Path, Join) {
  // Empty parts are skipped and the rest is joined and cleaned. With nothing but empty parts the
  // result is "", not the "." that Clean gives for empty text. A later part with a leading slash
  // does not restart the path: "/a" and "/b" give "/a/b".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"/a", "/b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"/", "a", "b"}, "/a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"a", "b/../../../xyz"}, "../xyz"},
  };
  for (const auto& [parts, want] : cases) EXPECT_EQ(Join(parts), want) << want;
  EXPECT_EQ(Join({"/Users/ann", "Library", "Caches"}), "/Users/ann/Library/Caches");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(Path, SplitDirBaseExt) {
  // Split cuts after the last slash and changes nothing, so its two parts put together give the
  // input back. Dir cleans the first part, Base ignores trailing slashes, and Ext looks only at
  // what follows the last slash: "a.dir/" has the base "a.dir" but no extension.
  struct {
    std::string in, split_dir, split_file, dir, base, ext;
  } cases[] = {
      {"", "", "", ".", ".", ""},
      {".", "", ".", ".", ".", "."},
      {"/", "/", "", "/", "/", ""},
      {"/.", "/", ".", "/", ".", "."},
      {"////", "////", "", "/", "/", ""},
      {"/foo", "/", "foo", "/", "foo", ""},
      {"x/", "x/", "", "x", "x", ""},
      {"abc", "", "abc", ".", "abc", ""},
      {"abc/def", "abc/", "def", "abc", "def", ""},
      {"a/b/.x", "a/b/", ".x", "a/b", ".x", ".x"},
      {"a/b/c.", "a/b/", "c.", "a/b", "c.", "."},
      {"a/b/c.x", "a/b/", "c.x", "a/b", "c.x", ".x"},
      {"path.pb.go", "", "path.pb.go", ".", "path.pb.go", ".go"},
      {"a.dir/b", "a.dir/", "b", "a.dir", "b", ""},
      {"a.dir/", "a.dir/", "", "a.dir", "a.dir", ""},
      {"static//myfile.css", "static//", "myfile.css", "static", "myfile.css", ".css"},
  };
  for (const auto& c : cases) {
    auto [d, f] = Split(c.in);
    EXPECT_EQ(d, c.split_dir) << c.in;
    EXPECT_EQ(f, c.split_file) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
}

TEST(Path, IsAbs) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/usr/bin/gcc"));
  EXPECT_TRUE(IsAbs("/a/../bb"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs(".."));
  EXPECT_FALSE(IsAbs("./"));
  // A tilde is an ordinary name here; expanding it is left to the shell.
  EXPECT_FALSE(IsAbs("~/x"));
}

TEST(Path, Abs) {
  EXPECT_EQ(*Abs("/a/./b/../c/"), "/a/c");
  testkit::TempDir tmp;
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The working directory belongs to the whole process, so both relative results are taken while
  // it is the temporary folder and it is put back before they are checked. The comparison needs
  // tmp.path() to be free of links, because getcwd reports the resolved folder.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto rel = Abs("x/../y");
  auto dot = Abs(".");
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_EQ(*rel, tmp.path() + "/y");
  EXPECT_EQ(*dot, tmp.path());
}

TEST(Path, Within) {
  // Both sides count in cleaned form and by whole elements: "/a/bc" is not within "/a/b" although
  // the text begins the same. A folder is within itself, and a relative path is never matched with
  // an absolute one.
  struct {
    std::string base, child;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/c", true}, {"/a/b/", "/a/b/c/../d", true},
      {"/a/b", "/a/bc", false},  {"/a/b", "/a", false},    {"/a/b", "/a/b/../c", false},
      {"/a/b/..", "/a/c", true}, {"/", "/", true},         {"/", "/x/y", true},
      {"//", "/x", true},        {"/", "x", false},        {"/a", "a/b", false},
      {"a", "a/b", true},        {"a", "ab", false},       {".", "a/b", true},
      {".", "..", false},        {".", "../a", false},     {"..", "../a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.base, c.child), c.want) << c.base << " " << c.child;
}

TEST(Path, Rel) {
  // The shared leading elements are dropped, each one left in base becomes "..", and the rest of
  // target follows: from "a/b/c" to "a/c/d" only a is shared, giving "../../c/d". A base that
  // still begins with ".." beyond the shared part has no answer, since the name of the folder to
  // come back down into is unknown.
  struct {
    std::string base, target, want;  // "err" when there is none
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // Not possible lexically.
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
      {"/a", "./b/c", "err"},
  };
  for (const auto& c : cases) {
    // The junk shows that a failed call clears the output instead of leaving the old text.
    std::string got = "junk";
    bool ok = Rel(c.base, c.target, &got);
    if (c.want == "err") {
      EXPECT_FALSE(ok) << c.base << " " << c.target << " gave " << got;
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(ok) << c.base << " " << c.target;
      EXPECT_EQ(got, c.want) << c.base << " " << c.target;
    }
  }
}

// Every path on its way to a system call: a NUL byte inside would make the
// call act on the text before it.
TEST(Path, CStrRefusesANULByte) {
  const std::string plain = "/Users/ann/.claude.json";
  EXPECT_EQ(CStr(plain).value(), plain.c_str());
  EXPECT_EQ(CStr(plain, "open").value(), plain.c_str());
  EXPECT_FALSE(HasNUL(plain));
  // The NUL stands at the end, alone and in the middle. Each literal is given its length, because
  // a string built from a plain literal would end at the NUL.
  for (const std::string& cut :
       {plain + std::string("\0", 1), std::string("\0", 1), "/a" + std::string("\0", 1) + "/b"}) {
    EXPECT_TRUE(HasNUL(cut));
    EXPECT_EQ(CStr(cut).error().Message(), "invalid argument");
    EXPECT_EQ(CStr(cut).error().Errno(), EINVAL);
    // Given the name of the call, the message adds it and the full path, including the part after
    // the NUL.
    EXPECT_EQ(CStr(cut, "open").error().Message(), "open " + cut + ": invalid argument");
  }
}

// The temporary folders of the tests hold paths that the code under test
// cleans and resolves; they must be clean and real themselves, whatever
// TMPDIR looks like (macOS: "/var/folders/.../T/", /var being a link).
TEST(TestKit, TempDirIsCleanAndReal) {
  testkit::TempDir outer;
  testkit::MakeDirs(outer / "real");
  // The target is relative to the folder of the link, so the link leads to outer/real.
  ASSERT_EQ(::symlink("real", (outer / "link").c_str()), 0);
  testkit::ScopedEnv tmp("TMPDIR", outer / "link/");
  // Must follow the change of TMPDIR, which it reads when it is made. Declared last, it is also
  // destroyed first, while the folder around it still exists.
  testkit::TempDir inner;
  EXPECT_EQ(inner.path(), Clean(inner.path()));
  EXPECT_EQ(Dir(inner.path()), outer / "real");
}

}  // namespace
}  // namespace kirv::path
