// A home folder, a state folder and run journals to move things around in,
// for the quarantine's tests; and a volume simulated on a second file system.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/seam.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "fsop/detail.hpp"
#include "fsop/fsop.hpp"
#include "plan/plan.hpp"
#include "platform/platform.hpp"
#include "runlog/runlog.hpp"
#include "testkit/testkit.hpp"

namespace kirv::fsop::testing {

using testkit::Exists;
using testkit::ModeOf;

inline void setMtime(const std::string& p, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A quarantine item for what is at p now.
inline plan::Item itemFor(const std::string& id, const std::string& p, int64_t bytes = 1000) {
  plan::Item it;
  it.ID = id;
  it.Source = "test";
  it.Path = p;
  it.Bytes = bytes;
  it.Risk = rules::kSafe;
  it.Action = rules::kQuarantine;
  it.Selected = true;
  auto ident = plan::IdentityOf(p);
  EXPECT_TRUE(ident) << p;
  if (ident) it.Identity = *ident;
  return it;
}

// A duplicate at p to be replaced by a clone of kept.
inline plan::Item cloneItemFor(const std::string& id, const std::string& p, const std::string& kept) {
  plan::Item it = itemFor(id, p);
  it.Source = "dupes";
  it.KeepCopy = plan::KeepCopy{kept, *plan::IdentityOf(kept)};
  it.CloneFrom = kept;
  return it;
}

// Stands in for an APFS clone where the file system cannot reflink: a copy
// with the source's mode, never following a link.
inline Status copyClone(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::Path("lstat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno(ENOTSUP));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) return Fail(Error::Path("open", dst, errno));
  std::string data = testkit::ReadFile(src);
  bool ok = ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::fchmod(out, st.st_mode & 07777);
  ::close(out);
  if (!ok) return Fail(Error::New("short write"));
  return Ok();
}

// What both sandboxes below share: the environment, and runs started in it
// with their journals.
class Runs {
 public:
  std::string at(std::string_view rel) const { return path::Join({e.Home, rel}); }

  std::unique_ptr<runlog::Run> start(Time now = SystemNow()) {
    plan::Plan p;
    p.Kind = "clean";
    p.CreatedAt = now;
    p.Home = e.Home;
    auto run = runlog::Start(e, p, now);
    EXPECT_TRUE(run) << (run ? "" : run.error().Message());
    return run ? std::move(*run) : nullptr;
  }

  std::vector<runlog::Event> events(const std::string& run) const {
    auto evs = runlog::Events(e, run);
    EXPECT_TRUE(evs) << (evs ? "" : evs.error().Message());
    return evs ? *evs : std::vector<runlog::Event>{};
  }

  // The journal's step types after "start".
  std::vector<runlog::EventType> steps(const std::string& run) const {
    std::vector<runlog::EventType> out;
    for (const auto& ev : events(run))
      if (ev.Type != runlog::kStart && ev.Type != runlog::kEnd) out.push_back(ev.Type);
    return out;
  }

  env::Env e;
  // The machine e's runs ask; tests fake what they need on it.
  std::shared_ptr<env::Host> host = std::make_shared<env::Host>(env::SystemHost());
};

// A home folder with its state folder inside, as by default.
class Sandbox : public Runs {
 public:
  Sandbox() : Sandbox(std::string()) {}
  // home: where the home folder goes (default: in the temporary folder).
  explicit Sandbox(const std::string& home) {
    std::string h = home.empty() ? tmp / "home" : home;
    testkit::MakeDirs(h, 0755);
    e = env::New(h);
    e.Host = host;
  }

  std::string home() const { return e.Home; }
  std::string runFolder(const std::string& run) const { return path::Join({e.QuarantineDir(), run}); }

  testkit::TempDir tmp;
};

// A volume on another file system than the state folder: a folder on the
// tmpfs at /dev/shm that the host given to on names as a mount point and
// reports as mounted while `mounted` is set. The home folder lies on it, so
// its items get their run folders under its .kirv-quarantine folder.
class Volume {
 public:
  Volume() {
    struct stat shm, tmp;
    const char* base = std::getenv("TMPDIR");
    std::string tmpBase = base && *base ? base : "/tmp";
    if (::stat("/dev/shm", &shm) != 0 || ::stat(tmpBase.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) return;
    std::string tmpl = "/dev/shm/kirv-vol-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    root = tmpl;
  }
  ~Volume() {
    if (root.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(root, ec);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Makes h see the volume, and nothing else differently.
  void on(env::Host& h) {
    h.MountOf = [this, realMount = h.MountOf](const std::string& p) -> Result<std::string> {
      if (p == root || path::Within(root, p)) return root;
      return realMount(p);
    };
    h.IsMountPoint = [this, realIs = h.IsMountPoint](const std::string& p) -> Result<bool> {
      if (p == root) return mounted;
      return realIs(p);
    };
  }
  bool ok() const { return !root.empty(); }
  std::string runFolder(const std::string& run) const {
    return path::Join({root, ".kirv-quarantine", std::to_string(platform::UserID()), run});
  }

  std::string root;
  bool mounted = true;
};

// A home folder on a simulated volume with the state folder elsewhere.
class VolumeSandbox : public Runs {
 public:
  VolumeSandbox() {
    if (!vol.ok()) return;
    testkit::MakeDirs(vol.root + "/home", 0755);
    e = env::New(vol.root + "/home");
    e.StateDir = state.path() + "/state";
    vol.on(*host);
    e.Host = host;
    testkit::MakeDirs(e.StateDir, 0700);
  }
  bool ok() const { return vol.ok(); }

  testkit::TempDir state;
  Volume vol;
};

// Puts a link to target in place of the folder dir, which moves to aside:
// what an attacker does between a check of dir and the act that follows.
inline void swapForLink(const std::string& dir, const std::string& aside, const std::string& target) {
  ASSERT_EQ(::rename(dir.c_str(), aside.c_str()), 0) << dir;
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0) << dir;
}

// afterStep that runs actions by call number (1 = the first call); calls
// without an action succeed.
class StepHook {
 public:
  StepHook()
      : hook_(afterStep, [this]() -> Status {
          ++calls;
          if (auto it = actions.find(calls); it != actions.end()) return it->second();
          return Ok();
        }) {}
  int calls = 0;
  std::map<int, std::function<Status()>> actions;

 private:
  Override<std::function<Status()>> hook_;
};

}  // namespace kirv::fsop::testing
