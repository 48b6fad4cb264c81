// kirv tidy in-process: a tree with every kind of finding and of folder the
// search keeps out of, the numbered list, picks moved and put back.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/finders_fixture.hpp"

namespace kirv::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Outcome;

// clutter() sets up the tree most tests here share, with four findings in it; the tests run tidy
// over it and compare the numbered list, the JSON, or what is left on disk.
class TidyCmd : public testing::FinderHome {
 protected:
  // Documents with one finding of each kind (and a second broken link),
  // and everything tidy must pass over.
  void clutter() {
    file("Documents/a/.DS_Store", "finder");  // a holds only this and an empty folder
    // b is empty too, but lies inside a, so a alone is listed and takes b along.
    testkit::MakeDirs(at("Documents/a/b"));
    file("Documents/hidden/.localized");  // not empty, and not an empty file
    fs::create_symlink(at("Documents/deleted.txt"), at("Documents/gone"));
    file("Documents/notes.txt", "notes");
    fs::create_symlink(at("Documents/notes.txt"), at("Documents/fine"));
    // Goes through a regular file as if it were a folder, so it cannot be resolved even though
    // notes.txt exists. That counts as broken as well.
    fs::create_symlink(at("Documents/notes.txt/inside"), at("Documents/through"));
    // All five files are empty, but just empty.txt is a finding. The hidden file, Finder's icon
    // file and the lock and pid files stay out by name, and RUN.PID shows that upper case does not
    // change this.
    for (const char* marker : {".secret", "Icon\r", "app.lock", "RUN.PID", "empty.txt"})
      file(std::string("Documents/markers/") + marker, "");
    // The .git folder makes project a repository, so the empty folder under build must not be
    // listed; left-pad under node_modules must stay out too.
    testkit::MakeDirs(at("Documents/project/.git"));
    testkit::MakeDirs(at("Documents/project/build/empty"));
    testkit::MakeDirs(at("Documents/site/node_modules/left-pad"));
    file("Documents/site/index.html", "<html>");
    testkit::MakeDirs(at("Downloads"));  // entirely empty: nothing
  }
};

TEST_F(TidyCmd, TheNumberedListOfEveryKind) {
  clutter();
  Outcome r = run({"tidy"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "#  What          Path\n"
            "1  empty folder  ~/Documents/a\n"
            "2  broken link   ~/Documents/gone\n"
            "3  broken link   ~/Documents/through\n"
            "4  empty file    ~/Documents/markers/empty.txt\n"
            "\n"
            "1 empty folder, 2 broken links, 1 empty file.\n"
            "Nothing was changed. Pick with --pick 1,3 or --pick-all.\n");
  EXPECT_EQ(r.err, "");

  Outcome js = run({"tidy", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json::Value items = js.doc()["data"]["items"];
  ASSERT_EQ(items.size(), 4u);
  // Numbers start at 1 while the array starts at 0, so items[1] is number 2. Comparing the encoded
  // text covers the whole object, so an extra key would fail too.
  EXPECT_EQ(json::Encode(items[1]), json::Encode(json::Value{
                                        {"number", 2},
                                        {"path", at("Documents/gone")},
                                        {"kind", "broken-link"},
                                        {"explain", "A link to " + at("Documents/deleted.txt") +
                                                        ", which does not exist any more. Only the link moves; "
                                                        "undo puts it back."},
                                    }));
  EXPECT_EQ(items[0]["kind"], "empty-folder");
  // Folders passed over on purpose, such as the repository and node_modules, are not reported as
  // skipped.
  EXPECT_EQ(js.doc()["data"]["skipped"].size(), 0u);
}

TEST_F(TidyCmd, PickAllMovesEveryFindingAndUndoPutsThemBack) {
  clutter();
  // Has to be taken before the move, as the state that undo must bring back.
  const auto before = testing::treeOf(at("Documents"));
  Outcome r = run({"tidy", "--pick-all"}, "y\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The prompt says 0 B even though the .DS_Store inside a has content.
  EXPECT_THAT(r.err, HasSubstr("Move 4 items (0 B) to quarantine? [y/N] "));
  for (const char* gone : {"Documents/a", "Documents/gone", "Documents/through", "Documents/markers/empty.txt"})
    EXPECT_FALSE(testkit::Exists(at(gone))) << gone;
  EXPECT_TRUE(testkit::Exists(at("Documents/markers/app.lock")));
  EXPECT_TRUE(testkit::Exists(at("Documents/project/build/empty")));

  Outcome undo = run({"undo", "--last"});
  ASSERT_EQ(undo.code, 0) << undo.err;
  EXPECT_EQ(testing::treeOf(at("Documents")), before);
}

TEST_F(TidyCmd, APlanOfOnePickIsOneThatApplyTakes) {
  clutter();
  Outcome planned = run({"tidy", "--pick", "2", "--plan", "-"});
  ASSERT_EQ(planned.code, 0) << planned.err;
  plan::Plan p;
  ASSERT_TRUE(plan::Decode(planned.doc(), "plan", &p));
  EXPECT_EQ(p.Kind, "tidy");
  // A dash stands for stdout in --plan and for stdin here, so the output of the first command is
  // the input of this one.
  Outcome applied = run({"apply", "-", "--yes"}, planned.out);
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_FALSE(testkit::Exists(at("Documents/gone")));
  EXPECT_TRUE(testkit::Exists(at("Documents/through")));

  // Without picks the plan selects nothing, and stdout is the plan alone.
  Outcome unpicked = run({"tidy", "--plan", "-"});
  ASSERT_EQ(unpicked.code, 0) << unpicked.err;
  ASSERT_TRUE(plan::Decode(unpicked.doc(), "plan", &p));
  // Three, not four, because the apply above has already moved Documents/gone.
  EXPECT_EQ(p.Items.size(), 3u);
  for (const plan::Item& it : p.Items) EXPECT_FALSE(it.Selected) << it.Path;
  // The numbered list goes to stderr here, which keeps stdout parseable as a plan.
  EXPECT_THAT(unpicked.err, HasSubstr("1  empty folder  ~/Documents/a\n"));
}

TEST_F(TidyCmd, RootsItNeverSearches) {
  clutter();
  testkit::MakeDirs(at("Library/Caches/app/empty"));
  std::string outside = tmp_ / "repo";
  testkit::MakeDirs(outside + "/.git");
  testkit::MakeDirs(outside + "/tmp/empty");
  file("notes.txt", "x");
  struct Case {
    std::string root;
    int code;
    std::string err;
  };
  // Refused roots end with code 1, and a path that is no folder with 2. For a folder inside a
  // repository the message names the repository's top, here project for project/build.
  const Case cases[] = {
      {at("Library/Caches"), 1,
       "kirv: " + at("Library/Caches") +
           " is never searched: it is, or is inside, a folder Kirv keeps out of tidy searches\n"},
      {at("Documents/project"), 1,
       "kirv: " + at("Documents/project") + " is never searched: it is, or is inside, the git repository " +
           at("Documents/project") + "\n"},
      {at("Documents/project/build"), 1,
       "kirv: " + at("Documents/project/build") + " is never searched: it is, or is inside, the git repository " +
           at("Documents/project") + "\n"},
      {at("Documents/site/node_modules"), 1,
       "kirv: " + at("Documents/site/node_modules") +
           " is never searched: it is, or is inside, a folder Kirv keeps out of tidy searches\n"},
      {at("notes.txt"), 2, "kirv: " + at("notes.txt") + " is not a folder\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run({"tidy", c.root});
    EXPECT_EQ(r.code, c.code) << c.root;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A repository outside the home folder is the user's to tidy.
  Outcome r = run({"tidy", outside, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.doc()["data"]["items"].size(), 1u);
  // The parent tmp is reported, since it holds just an empty folder. The empty .git beside it is
  // not listed.
  EXPECT_EQ(r.doc()["data"]["items"][0]["path"], outside + "/tmp");
}

TEST_F(TidyCmd, OverlappingRootsNumberEachFindingOnce) {
  // keep.txt stops x from being empty itself, so e and zero are separate findings, and both roots
  // reach them.
  file("Downloads/x/keep.txt", "k");
  testkit::MakeDirs(at("Downloads/x/e"));
  file("Downloads/x/zero", "");
  Outcome r = run({"tidy", at("Downloads"), at("Downloads/x")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "#  What          Path\n"
            "1  empty folder  ~/Downloads/x/e\n"
            "2  empty file    ~/Downloads/x/zero\n"
            "\n"
            "1 empty folder, 0 broken links, 1 empty file.\n"
            "Nothing was changed. Pick with --pick 1,3 or --pick-all.\n");
}

TEST_F(TidyCmd, NothingFound) {
  testkit::MakeDirs(at("Desktop"));
  Outcome r = run({"tidy", "--pick-all", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No empty folders, broken links or empty files found.\n");
  // With nothing found, --pick-all starts no run, so the runs folder is not even created.
  EXPECT_FALSE(fs::exists(e.RunsDir()));
  EXPECT_EQ(run({"tidy", "--pick", "1", "--pick-all"}).code, 2);
}

TEST_F(TidyCmd, TheToolLooksInTheDefaultFolders) {
  clutter();
  std::optional<Tool> t = toolByID(cmd(), "tidy");
  ASSERT_TRUE(t && t->plan && t->defaultDirs);
  EXPECT_EQ(*t->defaultDirs(e), (std::vector<std::string>{at("Downloads"), at("Documents")}));
  // The first call binds folders and app, the second does the search. An empty folder list means
  // the defaults, as the four findings of clutter() show.
  auto p = t->plan(e, {}, "")(Context::Background(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Kind, "tidy");
  EXPECT_EQ(p->Items.size(), 4u);
}

// Without Full Disk Access: a refused root is the error naming it; a refused
// folder below a root counts as not empty, and the user hears of it.
void expectRefusals(const std::string& home) {
  RunSetup setup;
  // Builds the environment from the path alone, since this function takes nothing from the
  // fixture.
  setup.LoadEnv = [home]() -> Result<env::Env> { return env::New(home); };
  StringReader in("");
  StringWriter out, err;
  int code = runArgs(Context::Background(), {"tidy", home + "/Downloads"}, in, out, err, setup);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_EQ(out.str(),
            "#  What          Path\n1  empty folder  ~/Downloads/free\n\n"
            "1 empty folder, 0 broken links, 0 empty files.\n"
            "Nothing was changed. Pick with --pick 1,3 or --pick-all.\n");
  EXPECT_EQ(err.str(),
            "kirv: warning: macOS did not let Kirv read ~/Downloads/holder/locked. Your terminal app probably needs "
            "Full Disk Access; `kirv doctor` shows how to turn it on (1 folder could not be read)\n");

  StringWriter out2, err2;
  // Here the unreadable folder is the root itself, so the command fails; above, holder was merely
  // taken as not empty and the code stayed 0.
  code = runArgs(Context::Background(), {"tidy", home + "/Desktop"}, in, out2, err2, setup);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err2.str(),
            "kirv: macOS did not let Kirv read ~/Desktop. Your terminal app probably needs Full Disk Access; `kirv "
            "doctor` shows how to turn it on\n");
}

TEST_F(TidyCmd, RefusedFolders) {
  // When ChildHome returns a home, this process runs just the checks; making the folders is left
  // to the other path.
  if (const char* home = testkit::ChildHome()) return expectRefusals(home);
  const std::string home = tmp_ / "home";
  testkit::MakeDirs(home + "/Desktop/empty");
  testkit::MakeDirs(home + "/Downloads/holder/locked");
  testkit::MakeDirs(home + "/Downloads/free");
  ::chmod((home + "/Desktop").c_str(), 0);
  ::chmod((home + "/Downloads/holder/locked").c_str(), 0);
  // Permission bits do not hold back root, so the checks must run as an ordinary user for mode 0
  // to have an effect.
  testkit::AsUnprivileged(tmp_, home, expectRefusals);
}

}  // namespace
}  // namespace kirv::cli
