/*
 * Compares text with golden files and lets pipes stand in for a terminal. A reader thread in Pipes
 * drains the output pipe into written_ under mu_ and wakes WaitFor after each piece. It ends when
 * the write end is closed, so CloseOutput closes before it joins, and Written calls it first to
 * read the text without the lock.
 */
#include "testkit/screens.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace kirv::testkit {

void ExpectGolden(const std::string& rel, const std::string& got, std::string_view caller) {
  std::string file = std::string(KIRV_SOURCE_DIR) + "/tests/golden/" + rel;
  const char* update = std::getenv("KIRV_UPDATE_GOLDEN");
  if (update && *update) {
    WriteFile(file, got, 0644);
    return;
  }
  std::string want = ReadFile(file);
  EXPECT_EQ(got, want) << "golden file " << file << " differs; see the top of " << caller;
}

Pipes::Pipes() {
  EXPECT_EQ(::pipe(in_), 0);
  EXPECT_EQ(::pipe(out_), 0);
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      written_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

Pipes::~Pipes() {
  CloseInput();
  CloseOutput();
  ::close(out_[0]);
  ::close(in_[0]);
}

void Pipes::Type(std::string_view s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }

void Pipes::CloseInput() {
  if (in_[1] >= 0) ::close(in_[1]);
  // The -1 makes a second call harmless, as when the destructor follows an explicit close; the
  // number may belong to another file by then.
  in_[1] = -1;
}

void Pipes::CloseOutput() {
  if (out_[1] >= 0) ::close(out_[1]);
  out_[1] = -1;
  if (reader_.joinable()) reader_.join();
}

bool Pipes::WaitFor(std::string_view what) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.find(what) != std::string::npos; });
}

const std::string& Pipes::Written() {
  CloseOutput();
  return written_;
}

}  // namespace kirv::testkit
