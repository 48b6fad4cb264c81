// kirv dupes from the outside: duplicate sets in a temporary home, fake lsof
// and ps, and the program run as a script or a person at a pipe would.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

// Tests compare inode numbers to tell a file that was moved back from a new file with the same
// bytes. lstat does not follow links, so a link left in place of a file would show its own number.
ino_t inode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Two sets of duplicates of at least 100 KB under ~/Documents and
// ~/Downloads, and one small pair that --min-size 100KB leaves alone.
struct DupesHome : Home {
  std::string photo, photoCopy, photoCopy2, movie, movieCopy, smallA, smallB;
  DupesHome() {
    FakeIdleMac();
    // Both sizes are above the 100KB limit the tests use, and the five bytes of the small pair are
    // far below it. The larger photo set is expected as the first group.
    std::string a(300'000, 'a'), b(150'000, 'b');
    a[1000] = 'x';
    photo = home() + "/Documents/photo.jpg";
    // This path is exactly as long as that of photo, as Documents and Downloads both have nine
    // letters, so length alone does not decide between them. The tests expect the Documents copy
    // to be kept, which is also first in roots() and in alphabetical order.
    photoCopy = home() + "/Downloads/photo.jpg";
    photoCopy2 = home() + "/Downloads/old/photo (1).jpg";
    movie = home() + "/Documents/clip.mov";
    movieCopy = home() + "/Downloads/clip copy.mov";
    smallA = home() + "/Documents/note.txt";
    smallB = home() + "/Downloads/note.txt";
    for (const std::string* p : {&photo, &photoCopy, &photoCopy2}) WriteFile(*p, a);
    for (const std::string* p : {&movie, &movieCopy}) WriteFile(*p, b);
    for (const std::string* p : {&smallA, &smallB}) WriteFile(*p, "small");
  }
  std::vector<std::string> roots() const { return {home() + "/Documents", home() + "/Downloads"}; }
  // Runs dupes on the two folders with --keep shortest-path, so which copy
  // stays does not depend on birth times.
  Result Dupes(std::vector<std::string> args, const std::string& input = "") const {
    // The folders go last, behind all options: Dupes({"--yes"}) runs dupes --keep shortest-path
    // --yes, then Documents and Downloads.
    std::vector<std::string> all = {"dupes", "--keep", "shortest-path"};
    all.insert(all.end(), args.begin(), args.end());
    for (const std::string& r : roots()) all.push_back(r);
    return Run(all, input);
  }
};

TEST(Dupes, MovesTheExtrasAndUndoPutsThemBack) {
  DupesHome h;
  // The numbers have to be read before the run, while the copies are still in their places.
  ino_t copyIno = inode(h.photoCopy), copy2Ino = inode(h.photoCopy2), movieIno = inode(h.movieCopy);
  std::string content = ReadFile(h.photoCopy);
  Result r = h.Dupes({"--json", "--yes", "--min-size", "100KB"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  json::Value doc = Parse(r);
  EXPECT_EQ(doc["command"], "dupes");
  const json::Value& data = doc["data"];
  ASSERT_EQ(data["groups"].size(), 2u) << r.out;
  EXPECT_EQ(data["groups"][0]["keep"]["path"], h.photo);
  EXPECT_EQ(data["groups"][0]["extras"].size(), 2u);
  EXPECT_EQ(data["groups"][1]["keep"]["path"], h.movie);
  // Two extra photos and one extra movie. The kept files are not counted.
  EXPECT_EQ(data["summary"]["selected_items"], 3);
  EXPECT_EQ(data["result"]["moved"].size(), 3u);
  EXPECT_TRUE(data.contains("expires_after"));
  EXPECT_FALSE(data.contains("space"));
  EXPECT_TRUE(fs::exists(h.photo));
  EXPECT_TRUE(fs::exists(h.movie));
  EXPECT_FALSE(fs::exists(h.photoCopy));
  EXPECT_FALSE(fs::exists(h.photoCopy2));
  EXPECT_FALSE(fs::exists(h.movieCopy));
  EXPECT_TRUE(fs::exists(h.smallA) && fs::exists(h.smallB));

  // Each run is a new process, so undo can find the last run only through what the first one left
  // on disk.
  Result u = h.Run({"undo", "--last"});
  ASSERT_EQ(u.code, 0) << u.out << u.err;
  EXPECT_EQ(ReadFile(h.photoCopy), content);
  EXPECT_EQ(ReadFile(h.photoCopy2), content);
  // Equal content alone would also fit a fresh copy; the same inode shows that the original file
  // came back.
  EXPECT_EQ(inode(h.photoCopy), copyIno);
  EXPECT_EQ(inode(h.photoCopy2), copy2Ino);
  EXPECT_EQ(inode(h.movieCopy), movieIno);
}

TEST(Dupes, AsksOnceAndARefusalMovesNothing) {
  DupesHome h;
  Result r = h.Dupes({"--min-size", "100KB"}, "n\n");
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Same content \u00b7 3 copies"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  keep  ~/Documents/photo.jpg\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  move  ~/Downloads/old/photo (1).jpg"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Move 3 extra copies ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") to quarantine? [y/N] "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(h.photoCopy));

  // The refusal left the duplicates in place, so the same command finds them again and only the
  // answer differs.
  Result yes = h.Dupes({"--min-size", "100KB"}, "y\n");
  EXPECT_EQ(yes.code, 0) << yes.out << yes.err;
  EXPECT_FALSE(fs::exists(h.photoCopy));
  EXPECT_NE(yes.out.find("kirv undo"), std::string::npos) << yes.out;
}

TEST(Dupes, PlanToStdoutIsThePlanAlone) {
  DupesHome h;
  Result r = h.Dupes({"--plan", "-", "--min-size", "100KB"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto p = json::Parse(r.out);
  ASSERT_TRUE(p) << r.out;
  EXPECT_EQ((*p)["kind"], "dupes");
  EXPECT_EQ((*p)["items"].size(), 3u);
  for (const json::Value& it : (*p)["items"]) EXPECT_EQ(it["selected"], true);
  // The group view went to stderr.
  EXPECT_NE(r.err.find("Same content"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(h.photoCopy));

  // The captured stdout is saved unchanged and applied, which works only if nothing but the plan
  // was printed there.
  WriteFile(h.home() + "/p.json", r.out);
  Result a = h.Run({"apply", "--yes", h.home() + "/p.json"});
  EXPECT_EQ(a.code, 0) << a.out << a.err;
  EXPECT_FALSE(fs::exists(h.photoCopy));
  EXPECT_FALSE(fs::exists(h.movieCopy));
  EXPECT_TRUE(fs::exists(h.photo));
}

TEST(Dupes, PlanFileUnderJSON) {
  DupesHome h;
  Result r = h.Dupes({"--json", "--plan", "out.json", "--min-size", "100KB", "--replace-with-clone"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value data = Parse(r)["data"];
  // The relative name given to --plan is resolved against the working folder, which Run sets to
  // the home, and is reported as a full path.
  EXPECT_EQ(data["plan_file"], h.home() + "/out.json");
  EXPECT_EQ(data["summary"]["selected_items"], 3);
  EXPECT_EQ(data["groups"].size(), 2u);
  auto p = json::Parse(ReadFile(h.home() + "/out.json"));
  ASSERT_TRUE(p);
  // With --replace-with-clone each item names the file to clone from, and that must be the copy
  // its own group keeps.
  for (const json::Value& it : (*p)["items"]) EXPECT_EQ(it["clone_from"], it["keep_copy"]["path"]);
}

TEST(Dupes, KeptCopyChangedAfterPlanning) {
  DupesHome h;
  Result r = h.Dupes({"--plan", "p.json", "--min-size", "100KB"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The new content has the same length, 300,000 bytes, so a check of the size alone would not
  // notice it. The photo extras must then stay, while the movie set is independent and still
  // moves, which gives exit code 3 for a partial result.
  WriteFile(h.photo, std::string(300'000, 'z'));
  Result a = h.Run({"apply", "--yes", h.home() + "/p.json"});
  EXPECT_EQ(a.code, 3) << a.out << a.err;
  EXPECT_TRUE(fs::exists(h.photoCopy));
  EXPECT_TRUE(fs::exists(h.photoCopy2));
  EXPECT_FALSE(fs::exists(h.movieCopy));
}

TEST(Dupes, AnOpenExtraIsNotTouched) {
  DupesHome h;
  // This replaces the lsof script written by FakeIdleMac and leaves ps as it was. The output is in
  // lsof's field format: p for the process id, c for the command and n for the file name. The
  // doubled backslashes leave \n for the shell's printf to turn into newlines.
  h.FakeProgram("lsof", "printf 'p77\\ncPreview\\nn%s\\n' '" + h.photoCopy + "'");
  Result r = h.Dupes({"--json", "--yes", "--min-size", "100KB"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  json::Value data = Parse(r)["data"];
  ASSERT_EQ(data["groups"].size(), 2u);
  // The open copy is left out of the extras, but the group remains because the third copy can
  // still move.
  ASSERT_EQ(data["groups"][0]["extras"].size(), 1u);
  EXPECT_EQ(data["groups"][0]["extras"][0]["path"], h.photoCopy2);
  EXPECT_TRUE(fs::exists(h.photoCopy));
  EXPECT_FALSE(fs::exists(h.photoCopy2));

  // The photo and its open copy are still duplicates after the first run, so the view has to list
  // that copy with the reason it is left alone.
  Result view = h.Dupes({"--plan", "p.json", "--min-size", "100KB"});
  ASSERT_EQ(view.code, 0) << view.err;
  EXPECT_NE(view.out.find("Not touched"), std::string::npos) << view.out;
  EXPECT_NE(view.out.find("    ~/Downloads/photo.jpg (open in Preview"), std::string::npos) << view.out;
}

TEST(Dupes, TwentyGroupsThenTheRest) {
  Home h;
  h.FakeIdleMac();
  for (int i = 0; i < 25; ++i) {
    // Both the length (100 to 124) and the letter (a to y) change with i, so no two groups share
    // content and each is one pair. With 20 groups shown, 5 are left for the closing line.
    std::string body(100 + i, static_cast<char>('a' + i));
    WriteFile(h.home() + "/Documents/f" + std::to_string(i), body);
    WriteFile(h.home() + "/Documents/sub/f" + std::to_string(i), body);
  }
  Result r = h.Run({"dupes", "--plan", "p.json", "--min-size", "1", h.home() + "/Documents"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n\u2026 and 5 more groups (--verbose lists them all)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total \u00b7 25 extra copies in 25 groups"), std::string::npos) << r.out;
}

TEST(Dupes, UsageAndSearchErrors) {
  DupesHome h;
  struct Tc {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  std::string file = h.photo;
  // The cases go through Run and not Dupes, so no --keep or folder is added to them. Wrong usage
  // exits with 2, a folder that cannot be searched with 1.
  for (const Tc& t : std::vector<Tc>{
           {{"dupes", "--keep", "Oldest"}, 2, "--keep must be oldest, newest or shortest-path, not \"Oldest\""},
           {{"dupes", "--min-size", "0"}, 2, "--min-size: \"0\" is not a size of at least 1 byte"},
           {{"dupes", "--json"}, 2, "--json cannot ask for confirmation"},
           {{"dupes", "--min-size", "1", file}, 1, file + " is not a folder"},
       }) {
    Result r = h.Run(t.args);
    EXPECT_EQ(r.code, t.code) << r.out << r.err;
    EXPECT_NE(r.err.find(t.err), std::string::npos) << r.err;
  }
  Result ok = h.Run({"dupes", "--keep", "newest", "--plan", "p.json", h.home() + "/Documents"});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

TEST(Dupes, NoDefaultFoldersNoDuplicates) {
  Home h;
  h.FakeIdleMac();
  // No folder is named and this home has none inside it, which counts as finding nothing and not
  // as an error.
  Result r = h.Run({"dupes", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No duplicate files found.\n");
}

// Without reflinks no clone can be made, and the clone move then leaves
// each extra where it is: nothing moves, every extra is a failure.
TEST(Dupes, NoCloneNoMove) {
  DupesHome h;
  ino_t ino = inode(h.movieCopy);
  Result c = h.Dupes({"--yes", "--min-size", "100KB", "--replace-with-clone"});
  // Whether clones work depends on the volume that holds the temporary folder, so the test is
  // skipped where they were made.
  if (c.out.find("Clones placed") != std::string::npos) GTEST_SKIP() << "this file system clones";
  EXPECT_EQ(c.code, 3) << c.out << c.err;
  EXPECT_NE(c.out.find("  clone ~/Downloads/clip copy.mov"), std::string::npos) << c.out;
  // All three extras fail, two photos and one movie, and the unchanged inode below shows that the
  // file was not replaced.
  EXPECT_NE(c.out.find("Failed (3)"), std::string::npos) << c.out;
  EXPECT_EQ(inode(h.movieCopy), ino);
  EXPECT_TRUE(fs::exists(h.photoCopy) && fs::exists(h.photoCopy2));
}

}  // namespace
}  // namespace kirv::e2e
