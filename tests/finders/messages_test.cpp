/*
 * Checks which Messages attachments the search reports, and in what order, on files made in a
 * temporary home folder. A test creates files of a chosen size and age, then runs the search with
 * the fixture's options, which it may change in between. Ages count back from the one moment
 * stored in those options, so files and search agree on what is old. The unreadable folder is
 * tested without the fixture, because its expectations get their home folder from the helpers.
 */
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;
using testkit::WriteFile;

constexpr Duration oneDay = 24h;

class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() : home(tmp / "home"), dir(home + "/Library/Messages/Attachments"), e(env::New(home)) {
    opts.MinSize = 100'000;
    opts.OlderThan = 365 * oneDay;
    opts.Now = SystemNow();
  }

  std::string Attach(const std::string& rel, size_t n, Duration modifiedAgo, Duration accessedAgo) {
    const std::string p = dir + "/" + rel;
    WriteFile(p, std::string(n, 'x'));
    // Writing a file sets its times to the present, so the ages must be set after the write.
    SetAges(p, opts.Now, modifiedAgo, accessedAgo);
    return p;
  }
  std::string Attach(const std::string& rel, size_t n, Duration ago) { return Attach(rel, n, ago, ago); }

  std::vector<std::string> Paths() {
    auto got = Messages(Context::Background(), e, opts);
    // An EXPECT and not an ASSERT: gtest's fatal assertions need a function returning void. After
    // a failure the list stays empty.
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    if (got)
      for (const auto& a : got->Attachments) out.push_back(a.Path);
    return out;
  }

  // Members are initialised in this order: home needs tmp, and dir and e need home.
  TempDir tmp;
  std::string home, dir;
  env::Env e;
  MessagesOptions opts;
};

TEST_F(MessagesTest, BigOldAttachmentsLargestFirst) {
  const std::string photo = Attach("a1/01/GUID-1/IMG_0001.HEIC", 300'000, 400 * oneDay);
  const std::string later = Attach("b2/02/GUID-3/a.mov", 200'000, 500 * oneDay);
  const std::string earlier = Attach("b2/02/GUID-2/b.mov", 200'000, 500 * oneDay);
  // Modified eleven months ago: too young, whenever it was read.
  Attach("c3/03/GUID-4/recent.mov", 300'000, 330 * oneDay, 400 * oneDay);
  // Modified long ago and looked at yesterday: the access plays no part.
  const std::string seen = Attach("d4/04/GUID-5/seen.pdf", 250'000, 800 * oneDay, 1 * oneDay);
  EXPECT_EQ(Paths(), (std::vector<std::string>{photo, seen, earlier, later}));  // equal sizes by path

  auto got = Messages(Context::Background(), e, opts);
  ASSERT_TRUE(got);
  const Attachment& first = got->Attachments[0];
  EXPECT_EQ(first.Type, "heic");
  EXPECT_EQ(first.Modified, opts.Now - 400 * oneDay);
  EXPECT_EQ(first.Bytes, allocated(*platform::Lstat(photo)));
  EXPECT_EQ(got->Refused.Count, 0);
}

// The 90,000-byte file stays below the minimum of 100,000 even when rounded up to whole 4 KiB
// blocks (90,112 bytes), and passes once the minimum is 50,000.
TEST_F(MessagesTest, TheMinimumCountsAllocatedBytes) {
  const std::string small = Attach("a/small.jpg", 90'000, 400 * oneDay);
  EXPECT_EQ(Paths(), std::vector<std::string>{});
  opts.MinSize = 50'000;
  EXPECT_EQ(Paths(), std::vector<std::string>{small});
}

TEST_F(MessagesTest, NoFolderNoAttachments) {
  auto got = Messages(Context::Background(), e, opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Attachments.empty());
}

void expectRefusedAttachments(const std::string& home) {
  MessagesOptions opts;
  opts.Now = SystemNow();
  auto got = Messages(Context::Background(), env::New(home), opts);
  ASSERT_FALSE(got);
  const AccessError* a = got.error().As<AccessError>();
  ASSERT_NE(a, nullptr) << got.error().Message();
  EXPECT_EQ(a->Path, "~/Library/Messages/Attachments");
}

TEST(Messages, ARefusedFolderIsTheAccessError) {
  // With a home from childHome() this body only checks expectations; otherwise it builds the
  // folder and hands the same function to AsUnprivileged, since mode 0 does not stop the
  // superuser.
  if (const char* home = childHome()) return expectRefusedAttachments(home);
  TempDir tmp;
  const std::string home = tmp / "home";
  WriteFile(home + "/Library/Messages/Attachments/a/b.jpg", "x");
  ::chmod((home + "/Library/Messages/Attachments").c_str(), 0);
  AsUnprivileged(tmp, home, expectRefusedAttachments);
}

}  // namespace
}  // namespace kirv::finders
