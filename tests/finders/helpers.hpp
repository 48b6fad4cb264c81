// Helpers of the finders' tests: file times, fake programs, and refused
// reads (run as nobody, see testkit::AsUnprivileged).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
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

// e on a host whose other volumes are mounted in volumes.
inline env::Env WithVolumes(env::Env e, std::string volumes) {
  auto host = std::make_shared<env::Host>(e.Sys());
  host->VolumesDir = std::move(volumes);
  e.Host = std::move(host);
  return e;
}

using testkit::AsUnprivileged;
inline const char* childHome() { return testkit::ChildHome(); }

}  // namespace kirv::finders
