// The parts that POSIX words the same way on macOS and Linux.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fsops.hpp"
#include "platform/mount.hpp"
#include "platform/platform.hpp"

namespace kirv::platform {

// Each function here answers one question about a descriptor or the process with a single system
// or environment call, and keeps no state between calls.
const Kind ErrNotMacOS{"not macOS"};
const Kind ErrNoImageList{"the system keeps no list of attached disk images"};
const Kind ErrNotRegular{"not a regular file"};
const Kind ErrTooLarge{"file too large"};

// Any failure of tcgetattr, a closed descriptor included, reads as "not a terminal".
bool IsTerminal(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0;
}

bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// A size of 0 by 0 is passed on as an answer; nullopt means only that the ioctl failed.
std::optional<WindowSize> TerminalSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // A HOME that is set but empty fails like an unset one.
  if (!home || !*home) return Fail(Error::New("$HOME is not defined"));
  return std::string(home);
}

uint32_t UserID() { return static_cast<uint32_t>(::getuid()); }

}  // namespace kirv::platform
