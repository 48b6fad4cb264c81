// Streams that commands write to and read from. A command never holds a raw
// descriptor: it gets a Writer or Reader, so it can run on a terminal, a pipe
// or an in-memory buffer alike, and the terminal test can tell them apart.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kirv {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of s or fails.
  virtual Status Write(std::string_view s) = 0;

  template <typename... Args>
  Status Print(fmt::format_string<Args...> f, Args&&... args) {
    return Write(fmt::format(f, std::forward<Args>(args)...));
  }

  // For reports made of many writes: writes s and keeps the first failure
  // instead of returning it, so the report goes on as a whole (a failed
  // line must not stop an apply half-way) and its owner checks Kept once,
  // when the report is done.
  void Put(std::string_view s);
  template <typename... Args>
  void Putf(fmt::format_string<Args...> f, Args&&... args) {
    Put(fmt::format(f, std::forward<Args>(args)...));
  }
  // The first failure of Put, or none.
  const std::optional<Error>& Kept() const { return kept_; }

  // The open file behind the stream, or -1. Only a file, or a wrapper that
  // stands for it in every respect, answers one.
  virtual int Fd() const { return -1; }

 private:
  std::optional<Error> kept_;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 means end of input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// The name a descriptor's errors carry when the caller gives none:
// "/dev/stdin", "/dev/stdout", "/dev/stderr", else "/dev/fd/N".
std::string FdName(int fd);

// One read or a whole write on a descriptor, retried when a signal breaks
// in; errors name the file ("read plan.json: is a directory").
Result<size_t> ReadFd(int fd, const std::string& name, char* buf, size_t n);
Status WriteFd(int fd, const std::string& name, std::string_view s);

// A descriptor that closes itself on every way out.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An open file of the process (stdin, stdout, stderr, or any descriptor the
// caller keeps open). Only these count as terminals. Errors name the file as
// the user knows it ("read plan.json: is a directory") when a name is given.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd), name_(FdName(fd)) {}
  FileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view s) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

class FileReader final : public Reader {
 public:
  explicit FileReader(int fd) : fd_(fd), name_(FdName(fd)) {}
  FileReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

class StringWriter final : public Writer {
 public:
  Status Write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : buf_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string buf_;
  size_t pos_ = 0;
};

class DiscardWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

// A reader that stops waiting when a context ends. A descriptor is read only
// once it has input or has ended, so a wait for a person's answer ends at
// once on ctrl+c; each Read takes no more than it asks for, so a line typed
// ahead stays for later reads. Other readers never wait and are read as
// they are.
class ContextReader final : public Reader {
 public:
  ContextReader(Context ctx, Reader& r);
  ~ContextReader() override;
  ContextReader(const ContextReader&) = delete;
  ContextReader& operator=(const ContextReader&) = delete;
  // The context's error once it has ended, even when input is waiting.
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct Wake;
  Context ctx_;
  Reader& r_;
  std::unique_ptr<Wake> wake_;
};

// Reads one line (without its newline). Returns nullopt at end of input with
// nothing read. Reads byte by byte so nothing past the line is consumed.
Result<std::optional<std::string>> ReadLine(Reader& r);

// The file descriptor behind a stream, or -1 when it is not an open file.
int FdOf(const Writer& w);
int FdOf(const Reader& r);

}  // namespace kirv
