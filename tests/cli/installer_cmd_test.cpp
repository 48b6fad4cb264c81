// kirv installer in-process: old installers directly in Downloads and
// Desktop, the mounted-image gate through a host with fake images, moved and
// put back.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/finders_fixture.hpp"

namespace kirv::cli {
namespace {

namespace fs = std::filesystem;
using testing::changedAgo;
using testing::days;
using ::testing::HasSubstr;
using testing::Outcome;

// Answers the question which disk images are mounted from memory. Tests fill mounted, or set
// hdiutilFails to make the query fail, and read asked to see whether the command queried at all.
class InstallerCmd : public testing::FinderHome {
 protected:
  // An installer changed that many days ago.
  std::string installer(const std::string& rel, int ago) {
    // The file is written first and aged afterwards, since writing sets the modification time to
    // now.
    std::string p = file(rel, std::string(5000, 'i'));
    changedAgo(p, days(ago));
    return p;
  }

  // The plan that --plan - prints.
  plan::Plan planned(const Args& args) {
    // EXPECT is used here because the ASSERT macros return without a value and so work only in
    // void functions. After a failure the caller gets an empty or partial plan, which its own
    // checks then catch.
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    plan::Plan p;
    EXPECT_TRUE(plan::Decode(r.doc(), "plan", &p));
    return p;
  }

  int asked = 0;
  std::vector<std::string> mounted;
  std::optional<Error> hdiutilFails;
  InstallerCmd() {
    open.host->MountedImages = [this]() -> Result<std::vector<std::string>> {
      // Counted before the failure branch, so a failed query counts too.
      ++asked;
      if (hdiutilFails) return Fail(*hdiutilFails);
      return mounted;
    };
  }
};

std::vector<std::string> selectedPaths(const plan::Plan& p) {
  std::vector<std::string> out;
  for (const plan::Item& it : p.Items)
    if (it.Selected) out.push_back(it.Path);
  return out;
}

// Each file tests one rule: Zoom.dmg is old enough, Figma.dmg is too recent, SETUP.DMG has its
// extension in capitals, App.pkg is old but lies in a subfolder, and notes.txt is no installer.
TEST_F(InstallerCmd, OldInstallersDirectlyInDownloadsAreSelected) {
  std::string old = installer("Downloads/Zoom.dmg", 40);
  std::string fresh = installer("Downloads/Figma.dmg", 10);
  std::string upper = installer("Downloads/SETUP.DMG", 40);
  installer("Downloads/project/build/App.pkg", 400);
  file("Downloads/notes.txt", "n");
  // Desktop is one of the default folders, so its absence here also shows that a missing one does
  // not fail the search.
  ASSERT_FALSE(fs::exists(at("Desktop")));

  plan::Plan p = planned({"installer", "--plan", "-"});
  EXPECT_EQ(p.Kind, "installer");
  EXPECT_EQ(selectedPaths(p), (std::vector<std::string>{upper, old}));
  // Two items in all, so the recent image is left out of the plan and not just unselected. This
  // also guards the use of Items[1] below.
  ASSERT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(p.Items[1].Risk, rules::Risk::kModerate);
  EXPECT_TRUE(p.Items[1].Regenerates);
  EXPECT_EQ(p.Items[1].Explain, "Installer last changed on " + finders::day(SystemNow() - days(40)) +
                                    ". You can download it again, so it is selected.");

  // An age of 0d lets the recent image in, but the package in the subfolder stays out, since depth
  // and age are separate conditions.
  plan::Plan all = planned({"installer", "--plan", "-", "--older-than", "0d"});
  EXPECT_EQ(selectedPaths(all), (std::vector<std::string>{fresh, upper, old}));
  // Two searches have run so far, each with several images, and the mounts were asked for once in
  // each.
  EXPECT_EQ(asked, 2);  // once per search

  // Back to the default age, so Figma.dmg has to stay behind.
  Outcome moved = run({"installer", "--yes"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_TRUE(fs::exists(fresh));
  ASSERT_EQ(run({"undo", "--last"}).code, 0);
  EXPECT_EQ(testkit::ReadFile(old), std::string(5000, 'i'));
  EXPECT_TRUE(fs::exists(upper));
}

TEST_F(InstallerCmd, AMountedImageIsNotTouched) {
  std::string image = installer("Desktop/Xcode.dmg", 90);
  std::string other = installer("Desktop/Other.iso", 90);
  mounted = {image};

  // Answering no ends with code 2 and leaves both images in place, which the second run below
  // relies on.
  Outcome r = run({"installer"}, "n\n");
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_THAT(r.out, HasSubstr("~/Desktop/Other.iso"));
  EXPECT_THAT(r.out, HasSubstr("Not touched\n  1 in use"));
  EXPECT_THAT(r.out, HasSubstr("    ~/Desktop/Xcode.dmg (mounted disk image)\n"));

  Outcome json = run({"installer", "--json", "--yes"});
  ASSERT_EQ(json.code, 0) << json.err;
  json::Value moved = json.doc()["data"]["result"]["moved"];
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["path"], other);
  EXPECT_TRUE(fs::exists(image));
  // The mounted image is counted as skipped, and the run still succeeds.
  EXPECT_EQ(json.doc()["data"]["summary"]["skipped"], 1);
}

// When the mounts are unknown the whole command stops. Even the package, which needs no such
// answer, stays, and no runs folder is created.
TEST_F(InstallerCmd, UnknownMountsOfferNoImageAndMoveNothing) {
  std::string image = installer("Downloads/old.iso", 90);
  std::string pkg = installer("Downloads/old.pkg", 90);
  hdiutilFails = Error::New("hdiutil info: exit status 1");
  Outcome r = run({"installer", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "kirv: cannot tell which disk images are mounted, so no image is offered: hdiutil info: exit status 1\n");
  EXPECT_TRUE(fs::exists(image));
  EXPECT_TRUE(fs::exists(pkg));
  EXPECT_FALSE(fs::exists(e.RunsDir()));
}

// The query is set to fail, so asking would show. The image is only a day old and drops out by age
// first, which leaves nothing that needs the answer.
TEST_F(InstallerCmd, PackagesNeverAskWhatIsMounted) {
  installer("Downloads/old.pkg", 90);
  installer("Downloads/old.xip", 90);
  installer("Downloads/fresh.dmg", 1);
  hdiutilFails = Error::New("hdiutil info: exit status 1");
  plan::Plan p = planned({"installer", "--plan", "-"});
  EXPECT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(asked, 0);
}

// Covers a bad age, a file given where a folder is expected, and --json without --yes. Each must
// end with code 2 before the mounts are queried.
TEST_F(InstallerCmd, UsageErrorsComeBeforeTheSearch) {
  std::string f = file("Downloads/a.txt");
  hdiutilFails = Error::New("never asked");
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"installer", "--older-than", "30x"}, "kirv: --older-than: invalid age \"30x\": use m, h, d or w\n"},
      {{"installer", f}, "kirv: " + f + " is not a folder\n"},
      {{"installer", "--json"},
       "kirv: --json cannot ask for confirmation; add --yes, or use --plan FILE to only write the plan\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(asked, 0);
}

// Files of 31 and 29 days sit on either side of the default age limit, so a shift of a few days in
// it fails this test.
TEST_F(InstallerCmd, TheToolLooksInDownloadsAndDesktop) {
  std::string old = installer("Downloads/old.pkg", 31);
  installer("Downloads/new.pkg", 29);
  std::optional<Tool> t = toolByID(cmd(), "installer");
  ASSERT_TRUE(t && t->plan && t->defaultDirs);
  EXPECT_EQ(*t->defaultDirs(e), (std::vector<std::string>{at("Downloads"), at("Desktop")}));
  // The first call only binds the environment and options; the function it returns does the search
  // when given a context.
  auto p = t->plan(e, {}, "")(Context::Background(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Kind, "installer");
  EXPECT_EQ(selectedPaths(*p), std::vector<std::string>{old});
}

}  // namespace
}  // namespace kirv::cli
