// Linux: poll reports terminals.
#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/terminal.hpp"

namespace kirv::platform {

// Descriptors keep their order in the poll array, so index i there becomes bit i of the answer,
// which is why 32 is the limit.
Result<uint32_t> WaitReadable(std::span<const int> fds, int timeout_ms) {
  if (fds.size() > 32) return Fail(Error::FromErrno(EINVAL));
  std::vector<pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); i++) p[i] = pollfd{fds[i], POLLIN, 0};
  int n = ::poll(p.data(), p.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return 0u;
    return Fail(Error::FromErrno(errno));
  }
  uint32_t ready = 0;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i].revents & POLLNVAL) return Fail(Error::FromErrno(EBADF));
    // Hang-ups and errors count as ready, so that the caller's next read meets them.
    if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= 1u << i;
  }
  return ready;
}

}  // namespace kirv::platform
