// Streams that commands write to and read from. A command never holds a raw
// descriptor: it gets a Writer or Reader, so it can run on a terminal, a pipe
// or an in-memory buffer alike, and the terminal test can tell them apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

// An open file of the process (stdin, stdout, stderr, or any descriptor the
// caller keeps open). Only these count as terminals. Errors name the file as
// the user knows it ("read plan.json: is a directory") when a name is given.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd), name_(FdName(fd)) {}
  FileWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view s) override;
  int Fd() const { return fd_; }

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

// Reads one line (without its newline). Returns nullopt at end of input with
// nothing read. Reads byte by byte so nothing past the line is consumed.
Result<std::optional<std::string>> ReadLine(Reader& r);

// The file descriptor behind a stream, or -1 when it is not an open file.
int FdOf(const Writer& w);
int FdOf(const Reader& r);

}  // namespace kirv
