/*
 * Checks the helpers behind a plan item: newItem measures and identifies a path, while allocated,
 * lastUsed, day and typeOf work out sizes, times, dates and file types. The tests keep three
 * outcomes of newItem apart: an item, an empty optional for a vanished path, and an error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "testkit/testkit.hpp"
#include "walk/walk.hpp"

namespace kirv::finders {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;
using testkit::WriteFile;

TEST(NewItem, MeasuresAndIdentifiesThePath) {
  TempDir tmp;
  WriteFile(tmp / "folder/a", std::string(10000, 'a'));
  WriteFile(tmp / "folder/b", std::string(20000, 'b'));
  auto got = newItem(Context::Background(), "large", tmp / "folder", rules::kRisky, false, "why");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const plan::Item& it = **got;
  EXPECT_EQ(it.Source, "large");
  EXPECT_EQ(it.Path, tmp / "folder");
  EXPECT_EQ(it.Bytes, walk::Size(Context::Background(), tmp / "folder").Bytes);
  EXPECT_GE(it.Bytes, 30000);
  EXPECT_EQ(it.Risk, rules::kRisky);
  EXPECT_FALSE(it.Regenerates);
  EXPECT_EQ(it.Explain, "why");
  EXPECT_EQ(it.Action.Text(), "quarantine");
  EXPECT_EQ(it.Identity, *plan::IdentityOf(tmp / "folder"));
  EXPECT_EQ(it.ID, "");
  EXPECT_FALSE(it.Selected);
  EXPECT_TRUE(it.Command.empty() && it.ProtectIf.empty() && !it.KeepCopy && it.CloneFrom.empty() &&
              it.Requires.empty());
}

TEST(NewItem, AVanishedPathIsNoItemAndNoError) {
  TempDir tmp;
  // The file is made and then removed, so its folder exists and only the last part of the path is
  // missing.
  WriteFile(tmp / "gone", "x");
  ASSERT_EQ(::unlink((tmp / "gone").c_str()), 0);
  auto got = newItem(Context::Background(), "large", tmp / "gone", rules::kRisky, false, "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->has_value());
}

TEST(NewItem, ACancelledMeasureIsTheCancellation) {
  TempDir tmp;
  WriteFile(tmp / "folder/a", "x");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto got = newItem(ctx, "large", tmp / "folder", rules::kRisky, false, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
}

TEST(Measures, AllocatedBlocksAndTheLaterOfChangeAndAccess) {
  platform::FileInfo fi;
  fi.Size = 10'000'000'000;  // a sparse file's length
  // A block counts as 512 bytes, so 2048 of them give 1,048,576; the length plays no part.
  fi.Blocks = 2048;
  EXPECT_EQ(allocated(fi), 1'048'576);

  const int64_t yearAgo = 1'700'000'000'000'000'000;
  const int64_t yesterday = yearAgo + 364LL * 24 * 3600 * 1'000'000'000 + 123;
  fi.MtimeNs = yearAgo;
  fi.AtimeNs = yesterday;
  EXPECT_EQ(lastUsed(fi), FromUnixNano(yesterday));  // read yesterday, changed a year ago
  // One nanosecond before the change is enough for the modification time to win.
  fi.AtimeNs = yearAgo - 1;
  EXPECT_EQ(lastUsed(fi), FromUnixNano(yearAgo));
}

TEST(Day, TheDateInTheLocalZone) {
  const Time t = FromUnixNano(1'709'296'200LL * 1'000'000'000);  // 2024-03-01 12:30 UTC
  {
    // In a POSIX TZ text the sign is reversed: -12 means twelve hours ahead of UTC, so 12:30
    // becomes 00:30 on the next day. tzset makes the C library take up the new value.
    testkit::ScopedEnv tz("TZ", "NZST-12");
    ::tzset();
    EXPECT_EQ(day(t), "2024-03-02");  // already past midnight there
  }
  {
    testkit::ScopedEnv tz("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(day(t), "2024-03-01");
  }
  ::tzset();
}

TEST(TypeOf, TheLowerCasedLastExtension) {
  EXPECT_EQ(detail::typeOf("/a/Movie.MP4"), "mp4");
  EXPECT_EQ(detail::typeOf("/a/backup.tar.gz"), "gz");
  // The dot in the folder name does not count, only one in the last part of the path.
  EXPECT_EQ(detail::typeOf("/a.d/README"), "");
  EXPECT_EQ(detail::typeOf("/a/trailing."), "");
}

}  // namespace
}  // namespace kirv::finders
