// The state-folder lock.
//
// Only one process at a time may change the quarantine and the run journals
// of a state folder. Lock takes an exclusive advisory lock on the file "lock"
// in it and counts its takers within the process, so that an operation that
// holds the lock (a whole apply) can call others that take it again (each
// move) without waiting for itself. Within one process the lock excludes
// nothing: it is shared by all tasks of the process.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "env/env.hpp"

namespace kirv::fsop {

// How long Lock waits for another process to let go: 2 s.
extern Duration lockWait;

struct HeldLock;

// One taker's hold on the state-folder lock, given by Lock. Calling it lets
// go of this taker's share; only the first call counts, so it never releases
// a share that another taker still counts on. It lets go by itself when it
// goes away, so every way out of the caller lets go. The file lock itself is
// released when the last taker of the process has let go.
class Unlock {
 public:
  Unlock() = default;  // holds nothing
  Unlock(Unlock&& o) noexcept = default;
  Unlock& operator=(Unlock&& o) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { (*this)(); }

  void operator()();

 private:
  friend Result<Unlock> Lock(const env::Env& e);
  explicit Unlock(std::shared_ptr<HeldLock> h) : held_(std::move(h)) {}
  std::shared_ptr<HeldLock> held_;
};

// Takes the lock of e's state folder, making the folder (0700) and the lock
// file (0600, never written, truncated or deleted) when they are missing.
// When another process holds it for longer than lockWait, the error wraps
// ErrLocked: "<ErrLocked's text> (STATE FOLDER)". A relative state folder is
// refused before anything is made.
Result<Unlock> Lock(const env::Env& e);

// Whether e's state folder can hold the lock at all: it must be an absolute
// path. The failure is the one Lock gives: "lock: state folder %q is not an
// absolute path". Commands that only look use it to say so in advance.
Status CheckStateDir(const env::Env& e);

}  // namespace kirv::fsop
