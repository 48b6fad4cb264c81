// macOS: poll answers POLLNVAL for terminals, select reports them.
#include <sys/select.h>

#include <cerrno>

#include "platform/terminal.hpp"

namespace kirv::platform {

Result<uint32_t> WaitReadable(std::span<const int> fds, int timeout_ms) {
  if (fds.size() > 32) return Fail(Error::FromErrno(EINVAL));
  fd_set set;
  FD_ZERO(&set);
  int top = -1;
  for (int fd : fds) {
    if (fd < 0 || fd >= FD_SETSIZE) return Fail(Error::FromErrno(EBADF));
    FD_SET(fd, &set);
    if (fd > top) top = fd;
  }
  timeval tv{};
  timeval* limit = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    limit = &tv;
  }
  // select reports end of input and a hung-up terminal as readable, so the
  // read that follows sees them.
  int n = ::select(top + 1, &set, nullptr, nullptr, limit);
  if (n < 0) {
    if (errno == EINTR) return 0u;
    return Fail(Error::FromErrno(errno));
  }
  uint32_t ready = 0;
  for (size_t i = 0; i < fds.size(); i++)
    if (FD_ISSET(fds[i], &set)) ready |= 1u << i;
  return ready;
}

}  // namespace kirv::platform
