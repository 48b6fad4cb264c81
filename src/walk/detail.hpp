// The walker's insides: the worker threads that walks borrow, and how many
// folders a walk keeps open. Declared for the module's own files and its
// tests.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"

namespace kirv::walk::detail {

// The worker threads that walks borrow.
//
// Threads are started on demand, up to a fixed number, and then live as
// long as the process: a walk hands them tasks instead of starting threads
// of its own, which matters when a scan measures hundreds of small paths.
// A task that no thread has started yet can be taken back (revoke), so a
// walk never waits for a thread that another walk keeps busy: the calling
// thread works too and takes back what was never started.
class WorkerPool {
 public:
  using TaskFn = void (*)(void* arg);

  // The process's pool (never destroyed: its threads may still be waiting
  // for work when the program exits).
  static WorkerPool& shared();

  // Queues fn(arg) for the next free thread, starting one when all are busy
  // and the limit allows. Never fails: a task that finds no thread waits in
  // the queue until one is free or its owner revokes it.
  void submit(TaskFn fn, void* arg);

  // Takes back the queued tasks of arg that have not started; returns how
  // many. The started ones run to their end.
  size_t revoke(void* arg);

 private:
  WorkerPool() = default;
  struct state;
  state* s_ = nullptr;
};

}  // namespace kirv::walk::detail

namespace kirv::walk {

// How many folders one walk keeps open after reading them, so that their
// subfolders open relative to them; past it a subfolder is opened by its
// full path. It bounds the descriptors a deep tree ties up (macOS allows a
// process 256 by default). Read when a walk starts.
extern int heldFolderLimit;

// The clock behind the 100 ms spacing of progress events, and the metadata
// read of each entry below the root (name inside the open folder dirfd, not
// following a symbolic link). Only tests replace them: a clock that races
// to show the spacing, a read that fails as the superuser's never would.
extern std::function<Time()> now;
extern std::function<Result<platform::FileInfo>(int dirfd, const char* name)> statAt;

}  // namespace kirv::walk
