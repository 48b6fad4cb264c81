#include "base/io.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace kirv {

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
      if (errno == EINTR) continue;
      if (errno == EPIPE && (fd == 1 || fd == 2)) {
        // The process ignores SIGPIPE so that a child closing its stdin does
        // not kill it; a reader that went away from our own stdout or stderr
        // still ends the program quietly, as a pipe normally would.
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
      }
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

Status FileWriter::Write(std::string_view s) { return WriteFd(fd_, name_, s); }
Result<size_t> FileReader::Read(char* buf, size_t n) { return ReadFd(fd_, name_, buf, n); }

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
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

int FdOf(const Writer& w) {
  if (auto* f = dynamic_cast<const FileWriter*>(&w)) return f->Fd();
  return -1;
}
int FdOf(const Reader& r) {
  if (auto* f = dynamic_cast<const FileReader*>(&r)) return f->Fd();
  return -1;
}

}  // namespace kirv
