// One tmux server of a test's own, on a socket in a temporary folder: the
// test starts a program in a window of a fixed size, presses keys and reads
// the screen back, as a person at a terminal would.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "testkit/testkit.hpp"

namespace kirv::testkit {

class Tmux {
 public:
  // The session the other calls act on is called session.
  explicit Tmux(std::string session);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux with args on this server; its stdout.
  Result<std::string> Run(std::vector<std::string> args);

  // Starts the session, width x height, running argv directly (no shell);
  // the pane stays after the program ends.
  Status Start(int width, int height, const std::vector<std::string>& argv);

  // The visible screen of the session.
  std::string Screen();

  // Waits (10 s at most) until the screen shows what.
  bool WaitFor(const std::string& what);

  // send-keys with keys ("-l" first sends them as literal text).
  Status Keys(std::vector<std::string> keys);

 private:
  TempDir dir_;
  std::string sock_;
  std::string session_;
};

}  // namespace kirv::testkit
