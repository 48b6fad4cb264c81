// Helpers of the screen tests: golden files, and pipes in place of a
// terminal.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kirv::testkit {

// Compares got with the golden file tests/golden/<rel> of the source tree;
// with KIRV_UPDATE_GOLDEN set it writes the file instead. A difference
// names the file and the test file that made it.
void ExpectGolden(const std::string& rel, const std::string& got, std::string_view caller = __builtin_FILE());

// Pipes in place of a terminal: what a test types goes to In(), and what the
// screen writes to Out() is collected on a thread of its own, so a test can
// wait for a screen before it types the next key.
class Pipes {
 public:
  Pipes();
  ~Pipes();
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  // The ends the screen reads and writes.
  int In() const { return in_[0]; }
  int Out() const { return out_[1]; }

  void Type(std::string_view s);
  // The terminal goes away: the loop reading it ends.
  void CloseInput();
  // Closes the screen's end of the output and waits for the last bytes.
  void CloseOutput();
  // Waits (10 s at most) until the screen has shown what.
  bool WaitFor(std::string_view what);
  // All that was written, once the output is closed.
  const std::string& Written();

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string written_;
};

}  // namespace kirv::testkit
