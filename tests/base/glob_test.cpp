/*
 * Checks glob patterns at two levels: matching a single text, and expanding a pattern into paths
 * on disk. Match, ValidatePattern, Escape and Literal are tested on strings, with one table
 * serving both matching and validation. ExpandTest builds folders under a temporary base and
 * checks order, links, unreadable folders and refused patterns. Across these tests, a folder that
 * is missing or cannot be read yields no paths, whereas a malformed pattern is an error.
 */
#include "base/glob.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::glob {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// When bad is set, match is not looked at, because Match returns an error and no answer.
struct MatchCase {
  std::string pattern;
  std::string name;
  bool match;
  bool bad;  // ErrBadPattern
};

// Go's own table for filepath.Match, and a few more.
const MatchCase matchCases[] = {
    {"abc", "abc", true, false},
    {"*", "abc", true, false},
    {"*c", "abc", true, false},
    {"a*", "a", true, false},
    {"a*", "abc", true, false},
    {"a*", "ab/c", false, false},
    {"a*/b", "abc/b", true, false},
    {"a*/b", "a/c/b", false, false},
    {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
    {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
    {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
    {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
    {"ab[c]", "abc", true, false},
    {"ab[b-d]", "abc", true, false},
    {"ab[e-g]", "abc", false, false},
    {"ab[^c]", "abc", false, false},
    {"ab[^b-d]", "abc", false, false},
    {"ab[^e-g]", "abc", true, false},
    {"a\\*b", "a*b", true, false},
    {"a\\*b", "ab", false, false},
    {"a?b", "a☺b", true, false},
    {"a[^a]b", "a☺b", true, false},
    {"a???b", "a☺b", false, false},
    {"a[^a][^a][^a]b", "a☺b", false, false},
    {"[a-ζ]*", "α", true, false},
    {"*[a-ζ]", "A", false, false},
    {"a?b", "a/b", false, false},
    {"a*b", "a/b", false, false},
    {"[\\]a]", "]", true, false},
    {"[\\-]", "-", true, false},
    {"[x\\-]", "x", true, false},
    {"[x\\-]", "-", true, false},
    {"[x\\-]", "z", false, false},
    {"[\\-x]", "x", true, false},
    {"[\\-x]", "-", true, false},
    {"[\\-x]", "a", false, false},
    {"[]a]", "]", false, true},
    {"[-]", "-", false, true},
    {"[x-]", "x", false, true},
    {"[x-]", "-", false, true},
    {"[x-]", "z", false, true},
    {"[-x]", "x", false, true},
    {"[-x]", "-", false, true},
    {"[-x]", "a", false, true},
    {"\\", "a", false, true},
    {"[a-b-c]", "a", false, true},
    {"[", "a", false, true},
    {"[^", "a", false, true},
    {"[^bc", "a", false, true},
    {"a[", "a", false, true},
    {"a[", "ab", false, true},
    {"a[", "x", false, true},
    {"a/b[", "x", false, true},
    {"*x", "xxx", true, false},
    // A star also matches a leading dot, unlike a shell's.
    {"*", ".hidden", true, false},
    {".*", ".hidden", true, false},
    {"?hidden", ".hidden", true, false},
    {"[.]hidden", ".hidden", true, false},
    {"*", "", true, false},
    {"", "", true, false},
    {"", "a", false, false},
    {"a\\", "a", false, true},
};

TEST(Glob, MatchAsGoDoes) {
  // A malformed pattern is an error even if the name differs before the bad part is reached: "a["
  // fails against "x" as well, not just against "ab".
  for (const MatchCase& c : matchCases) {
    auto r = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r) << c.pattern << " " << c.name;
      EXPECT_TRUE(r.error().Is(ErrBadPattern));
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern << " " << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

TEST(Glob, ValidatePatternScansTheWholePattern) {
  // Without any name to match: a bad part after a star is found as well.
  for (const MatchCase& c : matchCases) {
    // The same table serves here because being malformed depends on the pattern alone, whatever
    // name stands beside it.
    EXPECT_EQ(ValidatePattern(c.pattern).has_value(), !c.bad) << c.pattern;
  }
  // Covers a class left open, a range without its end, an empty negated class and a backslash with
  // nothing after it.
  const std::string bad[] = {"x[", "*[", "[a-", "ok\\", "[^]", "[z-]x", "ab[", "a*b*[c-"};
  for (const std::string& p : bad) {
    auto st = ValidatePattern(p);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(st.error().Is(ErrBadPattern)) << p;
  }
  // Two stars in a row are valid.
  const std::string good[] = {"Caches", "*", "**", "com.apple.*", "[a-z]?", "\\[literal\\]", "[^.]*"};
  for (const std::string& p : good) EXPECT_TRUE(ValidatePattern(p)) << p;
}

TEST(Glob, EscapeMakesTextMatchItself) {
  const std::string texts[] = {"plain", "/Users/a*b", "we?rd", "[x]", "back\\slash", "all\\*?[]"};
  for (const std::string& t : texts) {
    auto r = Match(Escape(t), t);
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(*r) << t;
  }
  // The closing bracket stays bare, since without an open class it is an ordinary character. The
  // backslash must be escaped too, or it would change the meaning of what follows it.
  EXPECT_EQ(Escape("a\\b*c?d[e]"), "a\\\\b\\*c\\?d\\[e]");
  // Escaped, a star no longer matches other text.
  EXPECT_FALSE(*Match(Escape("/home/a*"), "/home/ab"));
}

TEST(Glob, LiteralIsTheOneNameMatched) {
  // A pattern has a literal only if it can match exactly one name, so a wildcard or a class gives
  // nothing, as does the malformed "end\". An escaped character stands for itself: "a\b" gives
  // "ab".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain", "plain"},   {"Data \\[2]", "Data [2]"},
      {"a\\*b\\?", "a*b?"}, {"back\\\\slash", "back\\slash"},
      {"a\\b", "ab"},       {"", ""},
      {"a*", std::nullopt}, {"[ab]", std::nullopt},
      {"x?", std::nullopt}, {"end\\", std::nullopt},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(Literal(pattern), want) << pattern;
    if (want) {
      EXPECT_TRUE(*Match(pattern, *want)) << pattern;
    }
  }
  // Literal undoes Escape, so text that was escaped can be recovered exactly.
  for (const std::string t : {"Data [2]", "a*b?", "back\\slash"}) EXPECT_EQ(Literal(Escape(t)), t);
}

class ExpandTest : public ::testing::Test {
 protected:
  // One level below the temporary folder, so tests can put other things beside the base, such as a
  // link to it.
  std::string Base() const { return tmp_.path() + "/home"; }
  std::string At(std::string_view rel) const { return Base() + "/" + std::string(rel); }
  void File(std::string_view rel) { WriteFile(At(rel), "x"); }
  void Dir(std::string_view rel) { MakeDirs(At(rel)); }
  // The target is stored as given and need not exist. A failed assertion here leaves only this
  // helper, not the test that called it.
  void Link(std::string_view target, std::string_view rel) {
    ASSERT_EQ(::symlink(std::string(target).c_str(), At(rel).c_str()), 0);
  }
  // Hides the function of the same name inside the fixture, so tests that need another base or the
  // error itself call glob::Expand in full. A failure is recorded and gives an empty list.
  std::vector<std::string> Expand(std::string_view pattern) {
    auto r = glob::Expand(Base(), pattern);
    EXPECT_TRUE(r) << pattern << ": " << r.error().Message();
    return r ? *r : std::vector<std::string>{};
  }

  TempDir tmp_;
};

TEST_F(ExpandTest, StarMatchesHiddenNamesInByteOrder) {
  Dir("Library/Caches");
  // Covers the ends of the byte order: the dot sorts before letters, upper case before the
  // underscore and lower case, and "é" last, because its UTF-8 bytes lie above ASCII.
  for (const char* n : {"b", "B", ".hidden", "a", "_x", "é"}) File(std::string("Library/Caches/") + n);
  EXPECT_THAT(Expand("Library/Caches/*"),
              ElementsAre(At("Library/Caches/.hidden"), At("Library/Caches/B"), At("Library/Caches/_x"),
                          At("Library/Caches/a"), At("Library/Caches/b"), At("Library/Caches/é")));
  // The range compares characters exactly, so "B" is not in it.
  EXPECT_THAT(Expand("Library/Caches/[a-b]"), ElementsAre(At("Library/Caches/a"), At("Library/Caches/b")));
}

TEST_F(ExpandTest, LevelByLevel) {
  for (const char* p :
       {"Chrome/Default/Cache/f", "Chrome/Profile 1/Cache/f", "Chrome/System/x", "Chrome/Default2/Cache"}) {
    File(std::string("Library/") + p);
  }
  // "Default2/Cache" is a file: a match as the last level, never entered as
  // a middle one.
  EXPECT_THAT(Expand("Library/Chrome/*/Cache"),
              ElementsAre(At("Library/Chrome/Default/Cache"), At("Library/Chrome/Default2/Cache"),
                          At("Library/Chrome/Profile 1/Cache")));
  EXPECT_THAT(Expand("Library/Chrome/*/Cache/*"),
              ElementsAre(At("Library/Chrome/Default/Cache/f"), At("Library/Chrome/Profile 1/Cache/f")));
  // No match and a missing folder are both an empty success, not an error.
  EXPECT_THAT(Expand("Library/Chrome/*/Nothing"), IsEmpty());
  EXPECT_THAT(Expand("Library/Missing/*"), IsEmpty());
  // Cleaned results; empty and "." segments name the folder they are in.
  EXPECT_THAT(Expand("Library//./Chrome/System"), ElementsAre(At("Library/Chrome/System")));
}

TEST_F(ExpandTest, DanglingLinkAsLastSegmentIsAMatch) {
  Dir("Library/Logs");
  // The target does not exist, so a check that followed the link would miss the entry. The link
  // itself is what counts.
  Link("/nonexistent/target", "Library/Logs/dangling");
  EXPECT_THAT(Expand("Library/Logs/dangling"), ElementsAre(At("Library/Logs/dangling")));
  EXPECT_THAT(Expand("Library/Logs/*"), ElementsAre(At("Library/Logs/dangling")));
}

TEST_F(ExpandTest, LinkedFolderInTheMiddleIsNeverFollowed) {
  // The user's documents, reachable through a link inside a cache folder.
  File("Documents/thesis.tex");
  Dir("Library/Caches");
  Link(At("Documents"), "Library/Caches/linked");
  Link(At("Documents"), "Library/Caches/linked2");
  // A real folder beside the links shows that the wildcard works and that it is the links that are
  // skipped.
  Dir("Library/Caches/real");
  File("Library/Caches/real/thesis.tex");

  // Neither through a wildcard segment nor through a literal one.
  EXPECT_THAT(Expand("Library/Caches/*/thesis.tex"), ElementsAre(At("Library/Caches/real/thesis.tex")));
  EXPECT_THAT(Expand("Library/Caches/linked/thesis.tex"), IsEmpty());
  EXPECT_THAT(Expand("Library/Caches/linked/*"), IsEmpty());
  // "link?d" matches "linked", so the link is found by pattern and must still not be entered.
  EXPECT_THAT(Expand("Library/Caches/link?d/*"), IsEmpty());
  // As the last segment the link itself is the match, returned, not entered.
  EXPECT_THAT(Expand("Library/Caches/linked*"), ElementsAre(At("Library/Caches/linked"), At("Library/Caches/linked2")));

  // A whole linked level: ~/Library itself a link to elsewhere.
  TempDir other;
  // Placed in a second temporary folder, so the link leads out of the base altogether.
  WriteFile(other.path() + "/Caches/secret", "x");
  Dir("x");
  Link(other.path(), "x/Library");
  EXPECT_THAT(Expand("x/Library/Caches/*"), IsEmpty());
  // Here the link is met by the star instead of by its name, with the same outcome.
  EXPECT_THAT(Expand("x/*/Caches/*"), IsEmpty());
}

TEST_F(ExpandTest, BaseIsTakenAsItIs) {
  File("Library/Caches/a");
  std::string linked_base = tmp_.path() + "/linkedhome";
  // The rule about links applies to the levels of the pattern, not to the base: a home that is
  // itself a link still works, and the results keep the path it was given by.
  ASSERT_EQ(::symlink(Base().c_str(), linked_base.c_str()), 0);
  auto r = glob::Expand(linked_base, "Library/Caches/*");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(linked_base + "/Library/Caches/a"));
  // Glob characters in the base are not pattern characters.
  std::string star_base = tmp_.path() + "/h*me";
  // Were the base read as part of the pattern, "h*me" would match "home" as well and bring in its
  // Library/Caches/a.
  WriteFile(star_base + "/Library/Caches/b", "x");
  r = glob::Expand(star_base, "Library/Caches/*");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(star_base + "/Library/Caches/b"));
}

TEST_F(ExpandTest, BadPatterns) {
  Dir("Library");
  auto r = glob::Expand(Base(), "Library/[a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBadPattern));
  // Found even where nothing exists to match it against.
  r = glob::Expand(Base(), "Missing/*/x[");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBadPattern));
  // Climbing out is refused by the text of the pattern and has its own message, apart from the
  // syntax error.
  r = glob::Expand(Base(), "Library/../..");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "glob: pattern \"Library/../..\" climbs out with \"..\"");
  // A leading slash is an error too, rather than being joined to the base or read from the root.
  r = glob::Expand(Base(), "/etc/*");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "glob: pattern \"/etc/*\" is not relative");
}

// Runs fn as an unprivileged user when we are root (root reads any folder),
// else as we are. Returns fn's exit code.
int AsUnprivileged(const std::function<int()>& fn) {
  // Giving up root cannot be undone, so it happens in a child process and the tests that follow
  // keep their rights.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 90 marks a failure to drop the rights, apart from the codes fn returns.
    // _exit skips the exit handlers and buffered output inherited from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 99 stands for a child that did not exit by itself, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ExpandTest, UnreadableFolderGivesNothing) {
  File("Library/Caches/open/a");
  File("Library/Caches/shut/a");
  File("Library/Shut/Caches/a");
  ::chmod(tmp_.path().c_str(), 0755);
  // Opens each level on the way down, so that the two folders closed below are what stands in the
  // child's way.
  for (const char* d : {"", "/Library", "/Library/Caches", "/Library/Caches/open", "/Library/Shut/Caches"})
    ::chmod((Base() + d).c_str(), 0755);
  ::chmod(At("Library/Caches/shut").c_str(), 0);  // not even searchable
  ::chmod(At("Library/Shut").c_str(), 0);

  std::string base = Base();
  // Expectations that fail in the child would not reach the parent's test result, so each check
  // returns its own number and the parent compares the exit code with 0.
  int code = AsUnprivileged([&] {
    auto r = glob::Expand(base, "Library/Caches/*/*");
    if (!r) return 1;
    // The star matches "shut" as well, but it cannot be entered. It is skipped, and the result
    // from its neighbour is kept.
    if (*r != std::vector<std::string>{base + "/Library/Caches/open/a"}) return 2;
    // Here the closed folder is named outright in the middle of the pattern; it still gives an
    // empty list, not an error.
    r = glob::Expand(base, "Library/Shut/Caches/*");
    if (!r) return 3;
    if (!r->empty()) return 4;
    // The closed folder is now the one to be listed for the last level, with the same empty
    // result.
    r = glob::Expand(base, "Library/Shut/*");
    if (!r || !r->empty()) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kirv::glob
