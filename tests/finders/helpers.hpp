// Helpers of the finders' tests: file times, fake programs, and refused
// reads.
//
// Permissions do not stop the superuser, who runs the tests in CI, so a
// test of a refused read runs again in a child as nobody:
//
//   TEST(X, Y) {
//     if (const char* home = childHome()) return check(home);  // the child
//     ... make the tree under home, take the permissions away ...
//     AsUnprivileged(tmp, home, check);
//   }
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/time.hpp"
#include "finders/finders.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {

// Sets the modification and access times of p (a link itself, not what it
// leads to) to these durations before now.
inline void SetAges(const std::string& p, Time now, Duration modifiedAgo, Duration accessedAgo) {
  auto ts = [&](Duration ago) {
    const int64_t ns = UnixNano(now - ago);
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  };
  const timespec times[2] = {ts(accessedAgo), ts(modifiedAgo)};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A folder of fake programs to put on PATH; each records its arguments, one
// a line, in <name>.args beside it.
struct FakeBin {
  testkit::TempDir dir;
  void Add(const std::string& name, const std::string& body) {
    testkit::WriteFile(dir / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir / name + ".args'\n" + body, 0755);
  }
  std::string Args(const std::string& name) const { return testkit::ReadFile(dir / (name + ".args")); }
  // PATH with these programs first.
  std::string Path() const { return dir.path() + ":/usr/bin:/bin"; }
};

// Points Volumes somewhere else for the life of the object.
struct ScopedVolumes {
  std::string old;
  explicit ScopedVolumes(std::string to) : old(std::exchange(Volumes, std::move(to))) {}
  ~ScopedVolumes() { Volumes = old; }
};

inline constexpr const char* kChildHome = "KIRV_FINDERS_CHILD_HOME";
inline constexpr const char* kChildMarker = "finders-child: started\n";

// Runs check(home) as this user, or in a child as nobody when this is the
// superuser; tmp holds home.
inline void AsUnprivileged(const testkit::TempDir& tmp, const std::string& home,
                           const std::function<void(const std::string&)>& check) {
  if (::geteuid() != 0) {
    check(home);
    return;
  }
  if (!proc::LookPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  ::chmod(tmp.path().c_str(), 0755);
  auto out = testkit::RerunTest(tmp.path(), "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups"},
                                {{kChildHome, home}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->stdout_bytes.find(kChildMarker), std::string::npos) << out->stdout_bytes << out->stderr_bytes;
  EXPECT_EQ(out->exit_code, 0) << out->stdout_bytes << out->stderr_bytes;
}

// In the child: the home folder the parent made; nullptr in the parent.
inline const char* childHome() {
  const char* home = std::getenv(kChildHome);
  if (home != nullptr) fmt::print("{}", kChildMarker);
  return home;
}

}  // namespace kirv::finders
