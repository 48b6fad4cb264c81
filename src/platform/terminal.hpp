// Waiting for input on a terminal and the pipes beside it. Linux's poll
// reports terminals; macOS's poll does not (it answers that the descriptor
// is invalid), so there the wait is made with select.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace kirv::platform {

// Waits until one of fds (at most 32) has input to read, has hung up or has
// failed, or until timeout_ms milliseconds pass (below 0: no limit). Bit i
// of the answer stands for fds[i]; 0 means the time ran out or a signal broke
// in, and the caller waits again. A descriptor that is not open is an error.
Result<uint32_t> WaitReadable(std::span<const int> fds, int timeout_ms);

}  // namespace kirv::platform
