// Waiting for input on descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/terminal.hpp"

namespace kirv::platform {
namespace {

TEST(WaitReadable, ReportsInputEndOfInputAndTimeOut) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  const int fds[] = {a[0], b[0]};

  auto r = WaitReadable(fds, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u) << "nothing to read: the time runs out";

  ASSERT_EQ(::write(b[1], "x", 1), 1);
  r = WaitReadable(fds, -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);

  // The end of input counts as readable, so the read that follows sees it.
  ::close(a[1]);
  r = WaitReadable(fds, -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);

  ::close(a[0]);
  ::close(b[0]);
  ::close(b[1]);
  const int closed[] = {a[0]};
  EXPECT_FALSE(WaitReadable(closed, 0));
}

}  // namespace
}  // namespace kirv::platform
