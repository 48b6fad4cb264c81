#include "walk/detail.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kirv::walk::detail {

namespace {

// Seven helpers and the calling thread make the eight workers of one walk.
constexpr size_t maxThreads = 7;

}  // namespace

struct WorkerPool::state {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<TaskFn, void*>> queue;  // guarded by mu
  size_t threads = 0;                          // guarded by mu
  size_t idle = 0;                             // guarded by mu

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      idle++;
      cv.wait(lock, [&] { return !queue.empty(); });
      idle--;
      auto [fn, arg] = queue.front();
      queue.pop_front();
      lock.unlock();
      fn(arg);
      lock.lock();
    }
  }
};

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool;
    p->s_ = new state;
    return p;
  }();
  return *pool;
}

void WorkerPool::submit(TaskFn fn, void* arg) {
  std::lock_guard lock(s_->mu);
  s_->queue.emplace_back(fn, arg);
  if (s_->idle > 0) s_->cv.notify_one();
  if (s_->queue.size() <= s_->idle || s_->threads >= maxThreads) return;
  try {
    std::thread([s = s_] { s->run(); }).detach();
    s_->threads++;
  } catch (const std::system_error&) {
    // No thread now: the task stays queued for a thread that frees up, or
    // its walk takes it back and does the work itself.
  }
}

size_t WorkerPool::revoke(void* arg) {
  std::lock_guard lock(s_->mu);
  return std::erase_if(s_->queue, [arg](const auto& t) { return t.second == arg; });
}

}  // namespace kirv::walk::detail
