/*
 * Checks an in-memory tree of files that is built from a map or an embedded table and then read,
 * listed, walked and cut into subtrees. Paths are relative, separated by slashes, with "." as the
 * root, and the error texts are compared in full. Tree and WalkOf carry most tests: one builds the
 * tree, the other flattens a walk into a list that shows order and folders at once.
 */
#include "base/filetree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kirv {
namespace {

using ::testing::ElementsAre;

// A build that fails is recorded as a test failure and gives an empty tree, so the caller never
// dereferences a missing result.
FileTree Tree(const std::map<std::string, std::string>& files) {
  auto t = FileTree::FromFiles(files);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : FileTree();
}

// Folders get a trailing slash, which is why the root shows up as "./". The callback accepts each
// entry, so the walk runs to its end.
std::vector<std::string> WalkOf(const FileTree& t, std::string_view root = ".") {
  std::vector<std::string> seen;
  auto st = t.Walk(root, [&](const std::string& p, bool is_dir) -> Status {
    seen.push_back(is_dir ? p + "/" : p);
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return seen;
}

TEST(FileTree, WalksDepthFirstInNameOrder) {
  // "a.txt" sorts before "a/b" as a whole path, but a folder's contents
  // come right after it, as Go's fs.WalkDir gives them.
  FileTree t = Tree({{"a.txt", "1"}, {"a/b", "2"}, {"a/c/d.yml", "3"}, {"B", "4"}, {".hidden", "5"}, {"z/y", "6"}});
  EXPECT_THAT(WalkOf(t), ElementsAre("./", ".hidden", "B", "a/", "a/b", "a/c/", "a/c/d.yml", "a.txt", "z/", "z/y"));
  EXPECT_THAT(WalkOf(t, "a/c"), ElementsAre("a/c/", "a/c/d.yml"));
  // A walk that starts at a file visits just that file.
  EXPECT_THAT(WalkOf(t, "B"), ElementsAre("B"));
}

TEST(FileTree, WalkStopsAtTheFirstFailure) {
  FileTree t = Tree({{"a", ""}, {"b", ""}, {"c", ""}});
  std::vector<std::string> seen;
  auto st = t.Walk(".", [&](const std::string& p, bool) -> Status {
    seen.push_back(p);
    // The error comes back unchanged, and "c" is not visited after it.
    if (p == "b") return Fail(Error::New("stop here"));
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_THAT(seen, ElementsAre(".", "a", "b"));
}

TEST(FileTree, ReadsFilesAndFolders) {
  // The length is given because the text holds a NUL: 3 + 1 + 5 + 1 + 1 makes 11 bytes, ending in
  // one that is not valid UTF-8. File contents must come back byte for byte.
  std::string bytes("nul\0quote\"\xff", 11);
  FileTree t = Tree({{"cleaners/apps.yml", bytes}, {"cleaners/README.md", "r"}, {"protect/core.yml", ""}});
  EXPECT_EQ(*t.ReadFile("cleaners/apps.yml"), bytes);
  EXPECT_EQ(*t.ReadFile("protect/core.yml"), "");
  auto dir = t.ReadDir("cleaners");
  ASSERT_TRUE(dir);
  ASSERT_EQ(dir->size(), 2u);
  // Names sort by bytes, so upper case "README.md" comes before "apps.yml".
  EXPECT_EQ((*dir)[0].Name, "README.md");
  EXPECT_EQ((*dir)[1].Name, "apps.yml");
  auto root = t.ReadDir(".");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_TRUE((*root)[0].IsDir);

  // A malformed path is refused as such, even where cleaning it up would lead to a file that
  // exists, as with "cleaners/../protect/core.yml". A folder can be opened but not read, hence
  // "read" in that one message.
  const std::pair<Result<std::string>, std::string> errors[] = {
      {t.ReadFile("cleaners/missing.yml"), "open cleaners/missing.yml: no such file or directory"},
      {t.ReadFile("cleaners"), "read cleaners: is a directory"},
      {t.ReadFile("cleaners/apps.yml/x"), "open cleaners/apps.yml/x: not a directory"},
      {t.ReadFile("/cleaners/apps.yml"), "open /cleaners/apps.yml: invalid argument"},
      {t.ReadFile("cleaners/../protect/core.yml"), "open cleaners/../protect/core.yml: invalid argument"},
      {t.ReadFile("cleaners/"), "open cleaners/: invalid argument"},
  };
  for (const auto& [r, want] : errors) {
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_TRUE(IsNotExist(t.ReadFile("nope").error()));
  auto notdir = t.ReadDir("protect/core.yml");
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().Message(), "readdir protect/core.yml: not a directory");
}

TEST(FileTree, SubIsAFolderAsATree) {
  FileTree t = Tree({{"rules/cleaners/a.yml", "A"}, {"rules/cleaners/x/b.yml", "B"}, {"rules/purge/t.yml", "T"}});
  auto sub = t.Sub("rules/cleaners");
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(*sub->ReadFile("a.yml"), "A");
  EXPECT_EQ(*sub->ReadFile("x/b.yml"), "B");
  EXPECT_THAT(WalkOf(*sub), ElementsAre("./", "a.yml", "x/", "x/b.yml"));
  // A file outside the chosen folder cannot be reached from the subtree.
  EXPECT_FALSE(sub->ReadFile("t.yml"));
  auto missing = t.Sub("rules/protect");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The error names the path as it was asked for, from the root of the full tree.
  EXPECT_EQ(missing.error().Message(), "open rules/protect: no such file or directory");
  EXPECT_FALSE(t.Sub("rules/purge/t.yml"));
  EXPECT_TRUE(t.Sub("."));
}

TEST(FileTree, FromFilesRefusesBadNames) {
  // In the last case "a" would have to be both a file and a folder. The map hands over "a" first,
  // so "a/b" is the one refused.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"", "x"}}, "open : invalid argument"},         {{{".", "x"}}, "open .: invalid argument"},
      {{{"a//b", "x"}}, "open a//b: invalid argument"}, {{{"./a", "x"}}, "open ./a: invalid argument"},
      {{{"a/..", "x"}}, "open a/..: invalid argument"}, {{{"a", "x"}, {"a/b", "y"}}, "open a/b: not a directory"},
  };
  for (const auto& [files, want] : cases) {
    auto t = FileTree::FromFiles(files);
    ASSERT_FALSE(t) << want;
    EXPECT_EQ(t.error().Message(), want);
  }
}

TEST(FileTree, EmptyTreeHasAnEmptyRoot) {
  // A tree built from nothing still has a root folder that can be walked and listed.
  FileTree t;
  EXPECT_THAT(WalkOf(t), ElementsAre("./"));
  EXPECT_TRUE(t.ReadDir(".")->empty());
  EXPECT_FALSE(t.Sub("cleaners"));
}

TEST(FileTree, FromEmbeddedTable) {
  static const unsigned char name0[] = {'a', '/', 'b', 0};
  static const unsigned char data0[] = {0, 1, 2, 0};
  static const unsigned char name1[] = {'c', 0};
  static const unsigned char data1[] = {0};
  // The lengths leave out the closing zero of each array. They decide where the data ends, since
  // data0 itself starts with a zero byte. An entry with a null name ends the table.
  const EmbeddedFile table[] = {{name0, 3, data0, 3}, {name1, 1, data1, 0}, {nullptr, 0, nullptr, 0}};
  auto t = FileTree::FromEmbedded(table);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t->ReadFile("a/b"), std::string("\0\1\2", 3));
  EXPECT_EQ(*t->ReadFile("c"), "");
}

}  // namespace
}  // namespace kirv
