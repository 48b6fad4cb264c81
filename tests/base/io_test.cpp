// Reads that a cancelled context ends, as a question on stdin needs.
#include "base/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kirv {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void Send(std::string_view s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

TEST(ContextReader, CancelEndsAWaitForInput) {
  Pipe p;  // nobody ever writes: a person who has not answered yet
  FileReader in(p.fds[0]);
  Context ctx = Context::Background().WithCancel();
  ContextReader r(ctx, in);
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  char c;
  Result<size_t> n = r.Read(&c, 1);
  cancel.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Once done, always done, even with input waiting.
  p.Send("y\n");
  EXPECT_FALSE(r.Read(&c, 1));
}

TEST(ContextReader, DeadlineEndsAWaitForInput) {
  Pipe p;
  FileReader in(p.fds[0]);
  ContextReader r(Context::Background().WithTimeout(30ms), in);
  char c;
  Result<size_t> n = r.Read(&c, 1);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrDeadlineExceeded));
}

TEST(ContextReader, TakesOnlyWhatItIsAskedFor) {
  Pipe p;
  p.Send("y\nlater\n");
  ::close(p.fds[1]);
  p.fds[1] = -1;
  FileReader in(p.fds[0]);
  {
    ContextReader r(Context::Background(), in);
    auto line = ReadLine(r);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "y");
  }
  // The line typed ahead is still there for the next reader.
  auto rest = ReadLine(in);
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, "later");
  EXPECT_EQ(*ReadLine(in), std::nullopt);
}

TEST(ContextReader, InMemoryReadersAreReadAsTheyAre) {
  StringReader in("yes\n");
  ContextReader r(Context::Background(), in);
  auto line = ReadLine(r);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "yes");

  Context done = Context::Background().WithCancel();
  done.Cancel();
  StringReader more("yes\n");
  ContextReader stopped(done, more);
  char c;
  EXPECT_FALSE(stopped.Read(&c, 1));
}

}  // namespace
}  // namespace kirv
