/*
 * Ends each context at most once, passes that end on to waiters, callbacks and children, and turns
 * signals into a cancel. Copies of a handle share one SharedState, and finish is the single place
 * that sets its reason. No timer watches a deadline: it takes effect when check runs, from Done,
 * Err, OnDone or a wait. SignalWatch connects its handler to a thread through a pipe, and that
 * thread calls Cancel.
 */
#include "base/context.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace kirv {

const Kind ErrCanceled{"context canceled"};
const Kind ErrDeadlineExceeded{"context deadline exceeded"};

// One registered callback. run is held while fn runs, so that dropping the
// handle waits for a call in progress.
struct Context::Callback::CallbackSlot {
  std::function<void()> fn;
  std::mutex run;
  bool dropped = false;  // guarded by run
};

// A parent holds its children weakly, so it does not keep them alive. The deadline is set before
// the state is shared and not changed afterwards, which is why it is read without mu.
struct Context::SharedState {
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::condition_variable cv;
  const Kind* reason = nullptr;  // guarded by mu
  std::atomic<bool> done{false};
  std::vector<std::weak_ptr<SharedState>> children;                // guarded by mu
  std::vector<std::shared_ptr<Callback::CallbackSlot>> callbacks;  // guarded by mu

  // The first reason wins and later calls return early. Both lists are swapped out under mu but
  // used after it is released, because a callback may call Err on this same context, which locks
  // mu again.
  void finish(const Kind& why) {
    std::vector<std::weak_ptr<SharedState>> kids;
    std::vector<std::shared_ptr<Callback::CallbackSlot>> calls;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = &why;
      done.store(true, std::memory_order_release);
      kids.swap(children);
      calls.swap(callbacks);
    }
    cv.notify_all();
    for (auto& slot : calls) {
      std::lock_guard run(slot->run);
      // The handle may have gone after the swap above, when its erase no longer finds the slot;
      // dropped is what then stops the call.
      if (!slot->dropped) slot->fn();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->finish(why);
  }

  // A new state with deadline d that ends with this one: at once when this
  // one has ended already.
  std::shared_ptr<SharedState> child(std::optional<Clock::time_point> d) {
    auto c = std::make_shared<SharedState>();
    c->deadline = d;
    {
      std::lock_guard lock(mu);
      // Testing reason and adding the child under one lock leaves no gap in which the parent could
      // end without reaching the child.
      if (!reason) {
        // Drop links to children that are gone, so a long-lived parent does
        // not grow without bound.
        std::erase_if(children, [](const std::weak_ptr<SharedState>& w) { return w.expired(); });
        children.push_back(c);
        return c;
      }
    }
    c->finish(*reason);
    return c;
  }

  // The atomic flag spares callers the lock once the context has ended. Otherwise the first check
  // at or past the deadline ends the context itself.
  bool check() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && Clock::now() >= *deadline) {
      finish(ErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

Context Context::Background() { return Context(std::make_shared<SharedState>()); }

Context Context::WithDeadline(Clock::time_point t) const {
  // A child can only shorten the time: under a parent with 5 s left, a timeout of 10 s still ends
  // after 5 s.
  return Context(s_->child(s_->deadline ? std::min(*s_->deadline, t) : t));
}

Context Context::WithCancel() const { return Context(s_->child(s_->deadline)); }

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { s_->finish(ErrCanceled); }

bool Context::Done() const { return s_->check(); }

std::optional<Error> Context::Err() const {
  if (!s_->check()) return std::nullopt;
  std::lock_guard lock(s_->mu);
  // The reason may be ErrCanceled even past the deadline, if a Cancel reached finish first.
  return Error(*s_->reason);
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // With 3 s left to the deadline and d of 10 s, the wait lasts 3 s, check then ends the context,
  // and the result is false.
  bool capped = s_->deadline && *s_->deadline < until;
  auto limit = capped ? *s_->deadline : until;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, limit, [&] { return s_->reason != nullptr; });
  if (s_->reason) return false;
  // check may call finish, which locks mu, so mu must be free by then.
  lock.unlock();
  if (capped) {
    s_->check();
    return false;
  }
  return true;
}

void Context::Wait() const {
  for (;;) {
    std::unique_lock lock(s_->mu);
    if (s_->reason) return;
    if (s_->deadline) {
      s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->reason != nullptr; });
      lock.unlock();
      if (s_->check()) return;
    } else {
      s_->cv.wait(lock, [&] { return s_->reason != nullptr; });
      return;
    }
  }
}

Context::Callback Context::OnDone(std::function<void()> fn) const {
  auto slot = std::make_shared<Callback::CallbackSlot>();
  slot->fn = std::move(fn);
  bool ended = s_->check();
  if (!ended) {
    std::lock_guard lock(s_->mu);
    // Looked at again under mu, since the context may have ended after check. A slot is either
    // queued for finish or called below, not both.
    ended = s_->reason != nullptr;
    if (!ended) s_->callbacks.push_back(slot);
  }
  if (ended) {
    std::lock_guard run(slot->run);
    slot->fn();
  }
  return Callback(s_, std::move(slot));
}

// Unlinks the slot first, then takes run, which waits for a call in progress. The two locks are
// held one after the other, never together.
Context::Callback::~Callback() {
  {
    std::lock_guard lock(state_->mu);
    std::erase(state_->callbacks, slot_);
  }
  std::lock_guard run(slot_->run);
  slot_->dropped = true;
}

// --- signals ---------------------------------------------------------------

namespace {
std::atomic<int> g_signal_fd{-1};

// Interrupt, terminate, and the terminal going away.
constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP};

// Whether the watch leaves sig alone: a hangup that the process was started
// to ignore (nohup) stays ignored, so that the run goes on without its
// terminal as asked.
bool keptIgnored(int sig) {
  if (sig != SIGHUP) return false;
  struct sigaction cur {};
  return ::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler == SIG_IGN;
}

extern "C" void onSignal(int) {
  // The handler can interrupt code that is about to read errno, so the value is put back after
  // write.
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

struct SignalWatch::Impl {
  int fds[2] = {-1, -1};
  struct sigaction old[std::size(watched)] = {};
  bool set[std::size(watched)] = {};
  std::thread thread;
};

SignalWatch::SignalWatch(Context ctx) : impl_(std::make_unique<Impl>()) {
  if (::pipe(impl_->fds) != 0) return;
  for (int fd : impl_->fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::fcntl(impl_->fds[1], F_SETFL, O_NONBLOCK);
  // Set before the handlers are installed, so that the first signal already finds the pipe.
  g_signal_fd.store(impl_->fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(watched); i++) {
    if (keptIgnored(watched[i])) continue;
    // set records which handlers were really replaced; the destructor restores those alone.
    impl_->set[i] = ::sigaction(watched[i], &sa, &impl_->old[i]) == 0;
  }
  int rfd = impl_->fds[0];
  impl_->thread = std::thread([rfd, ctx] {
    char b;
    for (;;) {
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // A 1 comes from the handler, a 0 from the destructor. After a signal the loop reads on, and
      // further Cancel calls change nothing.
      if (n <= 0 || b == 0) return;  // closed, or asked to stop
      ctx.Cancel();
    }
  });
}

SignalWatch::~SignalWatch() {
  if (impl_->fds[0] < 0) return;
  // The old handlers come back first; the pipe is closed only after the thread that reads it has
  // been joined.
  for (size_t i = 0; i < std::size(watched); i++)
    if (impl_->set[i]) ::sigaction(watched[i], &impl_->old[i], nullptr);
  g_signal_fd.store(-1);
  char stop = 0;
  [[maybe_unused]] auto n = ::write(impl_->fds[1], &stop, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
}

}  // namespace kirv
