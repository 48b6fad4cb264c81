#include "fsop/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/path.hpp"
#include "base/text.hpp"
#include "fsop/detail.hpp"
#include "fsop/errors.hpp"
#include "platform/fsops.hpp"
#include "platform/mount.hpp"
#include "platform/platform.hpp"

namespace kirv::fsop {

// One lock file that this process holds: the open file that holds the file
// lock, and how many takers in this process have not let go yet.
struct HeldLock {
  std::string path;
  int fd = -1;
  int count = 0;
};

Duration lockWait = std::chrono::seconds(2);

namespace {

constexpr auto lockStep = std::chrono::milliseconds(20);

// locksMu guards locks and every taking and letting go of a lock. Both live
// for the whole process, so an Unlock that goes away during exit still finds
// them.
std::mutex& locksMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, std::shared_ptr<HeldLock>>& locks() {
  static auto* table = new std::map<std::string, std::shared_ptr<HeldLock>>;
  return *table;
}

// Tries the file lock until wait has passed, the first try at once. Returns
// 0, or the errno of the last try (EWOULDBLOCK: another process holds it).
int flockWithin(int fd, Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    int e = errno;
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) return e;
    std::this_thread::sleep_for(lockStep);
  }
}

// Opens the lock file, creating it when missing. It must be a regular file
// of the user's own: the open never waits (a named pipe in its place would
// otherwise hold every apply up until someone writes to it), and anything
// else in its place (a pipe, a device, another user's file) is refused.
// Close-on-exec: a program started while the lock is held must not keep it
// alive after this process has let go.
Result<int> openLockFile(const std::string& lockPath) {
  const char* c = KIRV_TRY(path::CStr(lockPath, "open"));
  int fd;
  do {
    fd = ::open(c, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", lockPath, errno));
  auto fi = platform::Fstat(fd);
  std::optional<Error> refused;
  if (!fi)
    refused = Error::Path("stat", lockPath, fi.error().Errno());
  else if (!fi->IsRegular())
    refused = Error(platform::ErrNotRegular).Wrap("open " + lockPath);
  else if (fi->Uid != platform::UserID())
    refused = Error::Newf("open {}: the file belongs to another user", lockPath);
  if (refused) {
    ::close(fd);
    return Fail(*refused);
  }
  return fd;
}

}  // namespace

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  if (this != &o) {
    (*this)();
    held_ = std::move(o.held_);
  }
  return *this;
}

void Unlock::operator()() {
  std::shared_ptr<HeldLock> h = std::move(held_);
  if (!h) return;
  std::lock_guard g(locksMu());
  if (--h->count > 0) return;
  locks().erase(h->path);
  // Closing the one open file of the entry is what lets go of the file lock.
  ::close(h->fd);
  h->fd = -1;
}

Status CheckStateDir(const env::Env& e) {
  if (!e.StateDir.starts_with("/"))
    return Fail(Error::Newf("lock: state folder {} is not an absolute path", text::Quote(e.StateDir)));
  return Ok();
}

Result<Unlock> Lock(const env::Env& e) {
  KIRV_TRY(CheckStateDir(e));
  const std::string lockPath = path::Join({e.StateDir, "lock"});

  // Held while waiting for another process too: meanwhile no task of this
  // process takes or lets go of a state-folder lock.
  std::lock_guard g(locksMu());
  if (auto it = locks().find(lockPath); it != locks().end()) {
    it->second->count++;
    return Unlock(it->second);
  }

  KIRV_TRY(platform::MakeDirAll(e.StateDir, 0700));
  int fd = KIRV_TRY(openLockFile(lockPath));

  if (int err = flockWithin(fd, lockWait); err != 0) {
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Fail(Error::WithCauses(fmt::format("{} ({})", ErrLocked.Text, e.StateDir), {Error(ErrLocked)}));
    return Fail(Error::FromErrno(err).Wrap("lock " + lockPath));
  }
  auto h = std::make_shared<HeldLock>(HeldLock{lockPath, fd, 1});
  locks().emplace(lockPath, h);
  return Unlock(std::move(h));
}

std::function<Status()> afterStep = [] { return Ok(); };

}  // namespace kirv::fsop
