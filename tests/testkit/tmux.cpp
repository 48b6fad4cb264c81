/*
 * Drives a tmux server by running the tmux program once for each request, with the same socket
 * path every time. Start creates the session that Screen, WaitFor and Keys name as their target,
 * so it comes first. WaitFor polls Screen, and destruction sends kill-server.
 */
#include "testkit/tmux.hpp"

#include <chrono>
#include <thread>

#include "base/context.hpp"
#include "base/process.hpp"

namespace kirv::testkit {

using namespace std::chrono_literals;

Tmux::Tmux(std::string session) : sock_(dir_ / "tmux.sock"), session_(std::move(session)) {}

// The body runs before the members are destroyed, so the socket's folder is still there when the
// command needs it.
Tmux::~Tmux() { (void)Run({"kill-server"}); }

Result<std::string> Tmux::Run(std::vector<std::string> args) {
  proc::Cmd c;
  c.Program = "tmux";
  // An empty configuration file keeps the user's own tmux settings from changing what a test sees.
  c.Args = {"-S", sock_, "-f", "/dev/null"};
  c.Args.insert(c.Args.end(), args.begin(), args.end());
  // The server stays behind on purpose; its output is not waited for.
  c.WaitDelay = std::chrono::seconds(1);
  auto out = proc::Run(Context::Background().WithTimeout(10s), c);
  if (!out) return Fail(out.error());
  return out->StdoutBytes;
}

Status Tmux::Start(int width, int height, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"new-session",          "-d", "-x",    std::to_string(width), "-y",
                                   std::to_string(height), "-s", session_};
  args.insert(args.end(), argv.begin(), argv.end());
  if (auto r = Run(args); !r) return Fail(r.error());
  if (auto r = Run({"set-option", "-w", "-t", session_, "remain-on-exit", "on"}); !r) return Fail(r.error());
  return {};
}

std::string Tmux::Screen() {
  auto s = Run({"capture-pane", "-p", "-t", session_});
  // A failed capture reads as an empty screen, so WaitFor tries again instead of stopping.
  return s ? *s : "";
}

bool Tmux::WaitFor(const std::string& what) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < limit) {
    if (Screen().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Status Tmux::Keys(std::vector<std::string> keys) {
  std::vector<std::string> args = {"send-keys", "-t", session_};
  args.insert(args.end(), keys.begin(), keys.end());
  if (auto r = Run(args); !r) return Fail(r.error());
  return {};
}

}  // namespace kirv::testkit
