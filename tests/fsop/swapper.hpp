// A racer for the tests of check-then-act: a thread that exchanges two
// entries (a folder and a symbolic link) in a tight loop, the way an attacker
// flips a folder that was just checked into a link to somewhere else.
//
// The exchange is atomic (platform::RenameSwap), so at every moment one name
// holds the folder and the other the link. Systems or file systems without
// it cannot run these tests; exchangeSupported tells.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/fsops.hpp"

namespace kirv::fsop::testing {

// Exchanges a and b atomically.
inline bool exchangeEntries(const std::string& a, const std::string& b) {
  return platform::RenameSwap(a, b).has_value();
}

// Whether two entries of dir can be exchanged (the call exists and the file
// system supports it).
inline bool exchangeSupported(const std::string& dir) {
  const std::string a = dir + "/.xchg-a", b = dir + "/.xchg-b";
  if (::mkdir(a.c_str(), 0700) != 0 || ::symlink("x", b.c_str()) != 0) return false;
  bool ok = exchangeEntries(a, b);
  ::rmdir(b.c_str());
  ::unlink(b.c_str());
  ::rmdir(a.c_str());
  ::unlink(a.c_str());
  return ok;
}

// Exchanges a and b over and over from construction until stop.
class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed))
        if (exchangeEntries(a_, b_)) swaps_++;
    });
  }
  ~Swapper() { stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Stops the racing and puts a and b back as they were at the start.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (swaps_ % 2 == 1 && exchangeEntries(a_, b_)) swaps_++;
  }

  long swaps() const { return swaps_; }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  long swaps_ = 0;
  std::thread thread_;
};

}  // namespace kirv::fsop::testing
