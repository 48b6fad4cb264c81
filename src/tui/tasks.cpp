// Task plumbing: waits on queues and signals, the spinner, and the threads
// that run command functions.
#include <algorithm>
#include <atomic>

#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::tui {

namespace detail {

// The flag outlasts the notification, so a wake that comes before sleep makes that sleep return at
// once.
void Waiter::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Waiter::sleep() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return woken_; });
  // Several wakes before this point count as one, so a woken caller must check all its sources
  // again.
  woken_ = false;
}

void Waitable::attach(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Waitable::detach(Waiter* w) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, w);
}

// Waking under mu_ makes detach wait for a running notify, so a Waiter on the stack can go once
// detached.
void Waitable::notify() {
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) w->wake();
}

void Workers::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own: a command may wait for a
  // long time, and the next one must not wait behind it.
  if (jobs_.size() > idle_) {
    // A notified thread stays in idle_ until it gets the lock back; with one idle, a second quick
    // submit sees 2 > 1 and starts a thread.
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void Workers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    // Reached only with an empty queue, so jobs queued before stop still run, under a cancelled
    // context.
    if (stopping_) return;
    idle_++;
    cv_.wait(lock);
    idle_--;
  }
}

void Workers::stop() {
  ctx_.Cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining happens without mu_, which the workers need in order to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace detail

void Done::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // notify locks mu_ itself, so the block above must have released it.
  notify();
}

bool Done::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<Done::Item> Done::TryTake() const {
  if (Closed()) return Item{};
  return std::nullopt;
}

bool Done::Wait(const Context& ctx) {
  detail::Waiter w;
  // Attached before the first check, so a Close in between still ends the sleep.
  attach(&w);
  auto wake = ctx.OnDone([&w] { w.wake(); });
  bool closed;
  while (!(closed = Closed()) && !ctx.Done()) w.sleep();
  detach(&w);
  return closed;
}

namespace {
std::atomic<uint64_t> g_spinners{0};
}

Spinner::Spinner(std::vector<std::string> frames, Clock::duration interval)
    : frames_(std::move(frames)), interval_(interval), id_(++g_spinners) {}

Cmd Spinner::Tick() const {
  SpinnerTick t{id_, tag_};
  return Cmd::Tick(interval_, [t](Clock::time_point) { return Msg(t); });
}

Cmd Spinner::Update(const Msg& msg) {
  const SpinnerTick* t = msg.As<SpinnerTick>();
  // Two Tick() calls at tag 0 yield two equal ticks; the first raises tag_ to 1, so the second is
  // dropped.
  if (!t || t->ID != id_ || t->Tag != tag_) return {};
  if (!frames_.empty()) frame_ = (frame_ + 1) % frames_.size();
  tag_++;
  return Tick();
}

std::string Spinner::View() const { return frame_ < frames_.size() ? frames_[frame_] : "(error)"; }

}  // namespace kirv::tui
