// Races between a check and the act that follows it. A thread flips a
// folder that a move or an undo works in with a link to a folder outside the
// home folder, in a tight loop, while items move and come back a few hundred
// times: nothing outside may ever be moved, and nothing inside may be lost.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "sandbox.hpp"
#include "swapper.hpp"

namespace kirv::fsop {
namespace {

using testing::copyClone;
using testing::exchangeSupported;
using testing::Exists;
using testing::Sandbox;
using testing::Swapper;
using testkit::MakeDirs;
using testkit::ReadFile;
using testkit::WriteFile;

std::string nth(const char* prefix, int i) { return fmt::format("{}{:04d}", prefix, i); }

// Every file below dir with its content.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = ReadFile(e.path());
  return out;
}

// A file made in the open folder dir, whatever its name is right now.
plan::Identity makeFileAt(int dir, const std::string& name, const std::string& content) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  auto fi = platform::LstatAt(dir, name.c_str());
  EXPECT_TRUE(fi) << name;
  if (!fi) return {};
  return plan::Identity{fi->Dev, fi->Ino, fi->Mode, fi->Size, fi->MtimeNs};
}

class FlippedFolder : public ::testing::TestWithParam<bool> {};

// The item's folder flips to a link to a folder that holds a file of the
// item's name: only ever the planned file moves, and undo brings back only
// what moved.
TEST_P(FlippedFolder, ApplyNeverMovesAFileFromOutside) {
  const bool clone = GetParam();
  Sandbox s;
  if (!exchangeSupported(s.tmp.path())) GTEST_SKIP() << "needs an atomic exchange of two entries";
  s.host->CloneFile = copyClone;
  constexpr int kRounds = 300;
  const std::string outside = s.tmp / "outside";
  for (int i = 1; i <= kRounds; i++) WriteFile(outside + "/" + nth("f", i), "outside " + nth("f", i));
  const auto outsideBefore = contents(outside);
  MakeDirs(s.at("Junk"));
  ASSERT_EQ(::symlink(outside.c_str(), s.at("Flip").c_str()), 0);
  OwnedFd junk(::open(s.at("Junk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(junk.get(), 0);

  auto run = s.start();
  std::map<std::string, std::string> moved;  // entry in quarantine -> content
  std::set<std::string> cloned;              // names whose place holds a clone
  {
    Swapper flip(s.at("Junk"), s.at("Flip"));
    for (int i = 1; i <= kRounds; i++) {
      const std::string name = nth("f", i), content = "inside " + name;
      plan::Item it;
      it.ID = nth("", i);
      it.Source = clone ? "dupes" : "test";
      it.Path = s.at("Junk/" + name);
      it.Bytes = static_cast<int64_t>(content.size());
      it.Action = rules::kQuarantine;
      it.Selected = true;
      it.Identity = makeFileAt(junk.get(), name, content);
      Status r = Ok();
      if (clone) {
        const std::string kept = s.at("Keep/" + name);
        WriteFile(kept, content);
        it.KeepCopy = plan::KeepCopy{kept, *plan::IdentityOf(kept)};
        it.CloneFrom = kept;
        r = QuarantineAndClone(s.e, *run, it);
        if (r) cloned.insert(name);
        EXPECT_FALSE(!r && r.error().Is(ErrNotCloned)) << r.error().Message();
      } else {
        r = Quarantine(s.e, *run, it);
      }
      if (r || r.error().Is(ErrNotCloned)) moved[it.ID + "-" + name] = content;
    }
    flip.stop();
    EXPECT_GT(flip.swaps(), kRounds);
  }
  ASSERT_TRUE(run->Close(SystemNow(), true));

  // Nothing outside was touched; the quarantine holds exactly the planned
  // files that moved, and every other one is still in its place.
  EXPECT_EQ(contents(outside), outsideBefore);
  std::map<std::string, std::string> held;
  if (Exists(s.runFolder(run->ID()))) held = contents(s.runFolder(run->ID()));
  EXPECT_EQ(held, moved);
  // The race went both ways: some moves went ahead, some were stopped.
  EXPECT_GT(moved.size(), 0u);
  EXPECT_LT(moved.size(), static_cast<size_t>(kRounds));
  const auto inPlace = contents(s.at("Junk"));
  for (int i = 1; i <= kRounds; i++) {
    const std::string name = nth("f", i), entry = nth("", i) + "-" + name;
    if (!moved.contains(entry) || cloned.contains(name)) {
      auto got = inPlace.find(name);
      EXPECT_EQ(got == inPlace.end() ? "(missing)" : got->second, "inside " + name) << name;
    }
  }

  // Undo brings every moved file back, and only those.
  RestoreResult res = Restore(s.e, run->ID());
  ASSERT_FALSE(res.Err) << res.Err->Message();
  EXPECT_EQ(res.Items.size(), moved.size());
  EXPECT_EQ(contents(outside), outsideBefore);
  for (int i = 1; i <= kRounds; i++) {
    const std::string name = nth("f", i);
    EXPECT_EQ(ReadFile(s.at("Junk/" + name)), "inside " + name);
  }
  EXPECT_EQ(contents(s.at("Junk")).size(), static_cast<size_t>(kRounds));
}

INSTANTIATE_TEST_SUITE_P(Races, FlippedFolder, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "MoveAndClone" : "Move";
});

// The run folder flips to a link to a folder that holds files of the
// entries' names while undo runs: only the run's own items come back.
TEST(FlippedRunFolder, UndoNeverPullsAFileFromOutside) {
  Sandbox s;
  if (!exchangeSupported(s.tmp.path())) GTEST_SKIP() << "needs an atomic exchange of two entries";
  constexpr int kRuns = 10, kItems = 20;
  const std::string outside = s.tmp / "outside";
  for (int n = 1; n <= kRuns * kItems; n++)
    WriteFile(outside + "/" + nth("", n) + "-" + nth("g", n), "outside " + nth("g", n));
  const auto outsideBefore = contents(outside);

  int refused = 0;
  for (int r = 0; r < kRuns; r++) {
    auto run = s.start();
    for (int n = r * kItems + 1; n <= (r + 1) * kItems; n++) {
      WriteFile(s.at("Junk/" + nth("g", n)), "inside " + nth("g", n));
      ASSERT_TRUE(Quarantine(s.e, *run, testing::itemFor(nth("", n), s.at("Junk/" + nth("g", n)))));
    }
    ASSERT_TRUE(run->Close(SystemNow(), true));
    const std::string dir = s.runFolder(run->ID()), link = dir + ".flip";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);

    RestoreResult res;
    {
      Swapper flip(dir, link);
      res = Restore(s.e, run->ID());
    }
    ASSERT_EQ(::unlink(link.c_str()), 0);
    if (res.Err) {
      // Refused while the folder was a link: those items wait in quarantine
      // and a calm undo brings them back.
      refused++;
      res = Restore(s.e, run->ID());
      ASSERT_FALSE(res.Err) << res.Err->Message();
    }
    EXPECT_EQ(contents(outside), outsideBefore);
    for (int n = r * kItems + 1; n <= (r + 1) * kItems; n++)
      ASSERT_EQ(ReadFile(s.at("Junk/" + nth("g", n))), "inside " + nth("g", n));
    ASSERT_FALSE(Exists(dir));
  }
  EXPECT_EQ(contents(s.at("Junk")).size(), static_cast<size_t>(kRuns * kItems));
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kirv::fsop
