// Extended attributes and ACLs through descriptors. The calls differ between
// the systems only in a trailing options argument and in where the ACL
// lives: macOS keeps it apart (read and set through the acl calls), Linux
// keeps the POSIX ACL as the attribute system.posix_acl_access.
#include <sys/xattr.h>
#ifdef __APPLE__
#include <sys/acl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "platform/xattr.hpp"

namespace kirv::platform {

namespace {

#ifdef __APPLE__

constexpr int noAttr = ENOATTR;

// Every attribute macOS lists is the file's own; the compressed data and the
// ACL are not listed.
bool own(std::string_view) { return true; }

ssize_t sysList(int fd, char* buf, size_t n) { return ::flistxattr(fd, buf, n, 0); }
ssize_t sysGet(int fd, const char* name, void* buf, size_t n) { return ::fgetxattr(fd, name, buf, n, 0, 0); }
int sysSet(int fd, const char* name, const void* v, size_t n) { return ::fsetxattr(fd, name, v, n, 0, 0); }
int sysRemove(int fd, const char* name) { return ::fremovexattr(fd, name, 0); }

#else

constexpr int noAttr = ENODATA;

bool own(std::string_view name) { return name.starts_with("user.") || name == "system.posix_acl_access"; }

ssize_t sysList(int fd, char* buf, size_t n) { return ::flistxattr(fd, buf, n); }
ssize_t sysGet(int fd, const char* name, void* buf, size_t n) { return ::fgetxattr(fd, name, buf, n); }
int sysSet(int fd, const char* name, const void* v, size_t n) { return ::fsetxattr(fd, name, v, n, 0); }
int sysRemove(int fd, const char* name) { return ::fremovexattr(fd, name); }

#endif

Error named(std::string_view op, std::string_view name, int e) {
  return Error::WithCauses(fmt::format("{} {}: {}", op, name, ErrnoText(e)), {Error::FromErrno(e)});
}

// The names of the file's own attributes. A file system without extended
// attributes has none.
Result<std::vector<std::string>> ownNames(int fd) {
  std::string buf;
  for (;;) {
    ssize_t n = sysList(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return Fail(Error::FromErrno(errno).Wrap("listxattr"));
    }
    buf.resize(static_cast<size_t>(n));
    n = sysList(fd, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return Fail(Error::FromErrno(errno).Wrap("listxattr"));
    buf.resize(static_cast<size_t>(n));
    break;
  }
  std::vector<std::string> out;
  for (size_t at = 0; at < buf.size();) {
    size_t end = buf.find('\0', at);
    if (end == std::string::npos) end = buf.size();
    std::string_view name(buf.data() + at, end - at);
    if (!name.empty() && own(name)) out.emplace_back(name);
    at = end + 1;
  }
  return out;
}

// One value; nullopt when the attribute went away meanwhile.
Result<std::optional<std::string>> value(int fd, const std::string& name) {
  for (;;) {
    ssize_t n = sysGet(fd, name.c_str(), nullptr, 0);
    if (n < 0 && errno == noAttr) return std::optional<std::string>();
    if (n < 0) return Fail(named("getxattr", name, errno));
    std::string v(static_cast<size_t>(n), '\0');
    n = sysGet(fd, name.c_str(), v.data(), v.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0 && errno == noAttr) return std::optional<std::string>();
    if (n < 0) return Fail(named("getxattr", name, errno));
    v.resize(static_cast<size_t>(n));
    return std::optional<std::string>(std::move(v));
  }
}

#ifdef __APPLE__

struct AclFree {
  void operator()(acl_t a) const { ::acl_free(a); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The extended ACL in external form; empty when there is none.
Result<std::string> readACL(int fd) {
  AclPtr acl(::acl_get_fd_np(fd, ACL_TYPE_EXTENDED));
  if (!acl) {
    if (errno == ENOENT || errno == ENOTSUP) return std::string();  // none, or a volume without ACLs
    return Fail(named("acl_get_fd_np", "ACL", errno));
  }
  ssize_t size = ::acl_size(acl.get());
  if (size < 0) return Fail(named("acl_size", "ACL", errno));
  std::string ext(static_cast<size_t>(size), '\0');
  if (::acl_copy_ext_native(ext.data(), acl.get(), size) < 0) return Fail(named("acl_copy_ext_native", "ACL", errno));
  return ext;
}

Status setACL(int fd, const std::string& ext) {
  AclPtr acl(ext.empty() ? ::acl_init(0) : ::acl_copy_int_native(ext.data()));
  if (!acl) return Fail(named("acl_copy_int_native", "ACL", errno));
  if (::acl_set_fd_np(fd, acl.get(), ACL_TYPE_EXTENDED) != 0) {
    // A volume without ACLs has none to take away.
    if (ext.empty() && errno == ENOTSUP) return Ok();
    return Fail(named("acl_set_fd_np", "ACL", errno));
  }
  return Ok();
}

#else

Result<std::string> readACL(int) { return std::string(); }
Status setACL(int, const std::string&) { return Ok(); }

#endif

}  // namespace

Result<OwnAttrs> ReadOwnAttrs(int fd) {
  OwnAttrs a;
  for (const std::string& name : KIRV_TRY(ownNames(fd))) {
    std::optional<std::string> v = KIRV_TRY(value(fd, name));
    if (v) a.Xattrs.emplace_back(name, std::move(*v));
  }
  std::ranges::sort(a.Xattrs);
  a.ACL = KIRV_TRY(readACL(fd));
  return a;
}

Status SetOwnAttrs(int fd, const OwnAttrs& want) {
  // The ACL goes first: one copied from another file may deny the owner
  // the right to change the attributes.
  KIRV_TRY(setACL(fd, ""));
  for (const std::string& name : KIRV_TRY(ownNames(fd))) {
    bool kept = std::ranges::any_of(want.Xattrs, [&](const auto& kv) { return kv.first == name; });
    if (!kept && sysRemove(fd, name.c_str()) != 0 && errno != noAttr) return Fail(named("removexattr", name, errno));
  }
  for (const auto& [name, v] : want.Xattrs) {
    // A NUL would end the name early and set another attribute.
    if (name.find('\0') != std::string::npos) return Fail(named("setxattr", name, EINVAL));
    if (own(name) && sysSet(fd, name.c_str(), v.data(), v.size()) != 0) return Fail(named("setxattr", name, errno));
  }
  if (!want.ACL.empty()) KIRV_TRY(setACL(fd, want.ACL));
  return Ok();
}

}  // namespace kirv::platform
