// The two digests of a candidate: SHA-256 through OpenSSL's EVP interface,
// which uses the processor's SHA instructions where it has them. Files are
// read by position into one large buffer per worker.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/path.hpp"
#include "dupes/detail.hpp"

namespace kirv::dupes::detail {

std::function<void(const std::string&)> beforeFullRead;

namespace {

// Large enough that a read costs little next to hashing what it brought.
constexpr size_t bufferBytes = 256 * 1024;

// Fetched once for the process and never freed.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // Closes now; the close error, if any.
  Status closeNow() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
    return Ok();
  }

 private:
  int fd_;
};

// Reads exactly n bytes at offset; fewer (the file shrank) is an error.
Status readAt(int fd, unsigned char* buf, size_t n, int64_t offset, const std::string& p) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Path("read", p, errno));
    }
    if (r == 0) return Fail(Error::Newf("read {}: unexpected EOF", p));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace

struct FileHasher::state {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::unique_ptr<unsigned char[]> buf{new unsigned char[bufferBytes]};

  ~state() { EVP_MD_CTX_free(md); }

  Status begin() {
    if (md == nullptr || sha256() == nullptr || EVP_DigestInit_ex2(md, sha256(), nullptr) != 1)
      return Fail(Error::New("SHA-256 is not available"));
    return Ok();
  }
  void add(const unsigned char* p, size_t n) { EVP_DigestUpdate(md, p, n); }
  DigestBytes end() {
    DigestBytes d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, d.data(), &n);
    return d;
  }
};

FileHasher::FileHasher() : s_(std::make_unique<state>()) {}
FileHasher::~FileHasher() = default;

Result<std::pair<int, platform::FileInfo>> openFile(const std::string& p) {
  const char* c = KIRV_TRY(path::CStr(p, "open"));
  int fd;
  do {
    fd = ::open(c, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", p, errno));
  auto fi = platform::Fstat(fd);
  if (fi && fi->IsRegular()) return std::pair{fd, *fi};
  std::vector<Error> errs{Error::Newf("{} is not a regular file", p)};
  if (!fi) errs.push_back(fi.error());
  if (::close(fd) != 0 && errno != EINTR) errs.push_back(Error::FromErrno(errno));
  return Fail(errs.size() == 1 ? errs[0] : Error::Join(std::move(errs)));
}

Result<DigestBytes> FileHasher::edges(const Candidate& c) {
  const std::string p(c.path);
  auto [fd, fi] = KIRV_TRY(openFile(p));
  FileCloser closer(fd);
  KIRV_TRY(s_->begin());
  const size_t head = static_cast<size_t>(std::min(c.size, edgeBytes));
  const int64_t tailAt = std::max<int64_t>(c.size - edgeBytes, 0);
  unsigned char* buf = s_->buf.get();
  if (c.size <= 2 * edgeBytes) {
    // The two pieces lie in one read; for 64 KiB or less they are the same
    // bytes, which then enter the digest twice.
    KIRV_TRY(readAt(fd, buf, static_cast<size_t>(c.size), 0, p));
    s_->add(buf, head);
    s_->add(buf + tailAt, static_cast<size_t>(c.size - tailAt));
  } else {
    KIRV_TRY(readAt(fd, buf, head, 0, p));
    KIRV_TRY(readAt(fd, buf + head, static_cast<size_t>(edgeBytes), tailAt, p));
    s_->add(buf, head + static_cast<size_t>(edgeBytes));
  }
  KIRV_TRY(closer.closeNow());
  return s_->end();
}

Result<std::pair<DigestBytes, File>> FileHasher::content(const Context& ctx, const Candidate& c) {
  const std::string p(c.path);
  const plan::Identity before = KIRV_TRY(plan::IdentityOf(p));
  if (beforeFullRead) beforeFullRead(p);
  auto [fd, fi] = KIRV_TRY(openFile(p));
  FileCloser closer(fd);
  KIRV_TRY(s_->begin());
  int64_t read = 0;
  Status failed = Ok();
  // What was opened must be what the identity was taken of.
  bool same = fi.Dev == before.Dev && fi.Ino == before.Ino;
  while (same) {
    if (auto err = ctx.Err()) {
      failed = Fail(*err);
      break;
    }
    ssize_t r = ::pread(fd, s_->buf.get(), bufferBytes, static_cast<off_t>(read));
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = Fail(Error::Path("read", p, errno));
      break;
    }
    if (r == 0) break;
    s_->add(s_->buf.get(), static_cast<size_t>(r));
    read += r;
  }
  Status closed = closer.closeNow();
  if (!failed || !closed) {
    std::vector<Error> errs;
    if (!failed) errs.push_back(failed.error());
    if (!closed) errs.push_back(closed.error().Wrap("close " + p));
    return Fail(errs.size() == 1 ? errs[0] : Error::Join(std::move(errs)));
  }
  const plan::Identity after = KIRV_TRY(plan::IdentityOf(p));
  if (!same || before != after || after.Size != c.size || after.MtimeNs != c.mtime || read != c.size)
    return Fail(Error::Newf("{} changed while it was read", p));
  return std::pair{s_->end(), File{p, c.blocks, after, c.born}};
}

}  // namespace kirv::dupes::detail
