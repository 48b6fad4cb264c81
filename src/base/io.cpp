#include "base/io.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace kirv {

void Writer::Put(std::string_view s) {
  if (Status st = Write(s); !st && !kept_) kept_ = st.error();
}

std::string FdName(int fd) {
  switch (fd) {
    case 0: return "/dev/stdin";
    case 1: return "/dev/stdout";
    case 2: return "/dev/stderr";
    default: return fmt::format("/dev/fd/{}", fd);
  }
}

Status WriteFd(int fd, const std::string& name, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // A reader that went away gives EPIPE here, never a signal: the
      // process ignores SIGPIPE, so a closed pipe cannot end a run between
      // a move and its journal line.
      if (errno == EINTR) continue;
      return Fail(Error::Path("write", name, errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadFd(int fd, const std::string& name, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Error::Path("read", name, errno));
  }
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::Write(std::string_view s) { return WriteFd(fd_, name_, s); }
Result<size_t> FileReader::Read(char* buf, size_t n) { return ReadFd(fd_, name_, buf, n); }

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

// A pipe that the context's end writes to, so select wakes for it. The
// callback only writes to a non-blocking pipe, as it must.
struct ContextReader::Wake {
  int fds[2] = {-1, -1};
  std::unique_ptr<Context::Callback> onDone;
  ~Wake() {
    onDone.reset();  // before the pipe it writes to goes
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

ContextReader::ContextReader(Context ctx, Reader& r) : ctx_(std::move(ctx)), r_(r) {
  int fd = FdOf(r);
  if (fd < 0 || fd >= FD_SETSIZE) return;
  auto w = std::make_unique<Wake>();
  if (::pipe(w->fds) != 0) return;
  for (int p : w->fds) ::fcntl(p, F_SETFD, FD_CLOEXEC);
  // Without room below select's limit there is no wake-up: the read then
  // waits as a plain read would.
  if (w->fds[0] >= FD_SETSIZE) return;
  ::fcntl(w->fds[1], F_SETFL, O_NONBLOCK);
  int wfd = w->fds[1];
  w->onDone.reset(new Context::Callback(ctx_.OnDone([wfd] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wfd, &b, 1);
  })));
  wake_ = std::move(w);
}

ContextReader::~ContextReader() = default;

Result<size_t> ContextReader::Read(char* buf, size_t n) {
  if (auto done = ctx_.Err()) return Fail(*done);
  if (!wake_) return r_.Read(buf, n);
  int fd = FdOf(r_);
  int wfd = wake_->fds[0];
  // select, not poll: poll does not work on terminals everywhere.
  for (;;) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    FD_SET(wfd, &ready);
    // A deadline ends the context only when someone looks, so the wait
    // looks when it passes.
    timeval limit{};
    timeval* until = nullptr;
    if (auto d = ctx_.Deadline()) {
      auto left = std::max(*d - Context::Clock::now(), Context::Clock::duration::zero());
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
      limit.tv_sec = static_cast<time_t>(us / 1000000);
      limit.tv_usec = static_cast<suseconds_t>(us % 1000000);
      until = &limit;
    }
    int rc = ::select(std::max(fd, wfd) + 1, &ready, nullptr, nullptr, until);
    if (auto done = ctx_.Err()) return Fail(*done);
    if (rc < 0 && errno == EINTR) continue;
    // A descriptor select cannot watch is left to the read to report.
    if (rc < 0 || FD_ISSET(fd, &ready)) return r_.Read(buf, n);
  }
}

Result<std::optional<std::string>> ReadLine(Reader& r) {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    size_t n = KIRV_TRY(r.Read(&c, 1));
    if (n == 0) break;
    any = true;
    if (c == '\n') return std::optional<std::string>(std::move(line));
    line.push_back(c);
  }
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

int FdOf(const Writer& w) { return w.Fd(); }
int FdOf(const Reader& r) {
  if (auto* f = dynamic_cast<const FileReader*>(&r)) return f->Fd();
  return -1;
}

}  // namespace kirv
