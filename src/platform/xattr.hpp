// What belongs to a file besides its content, mode and times: its extended
// attributes (Finder tags and comments, where it was downloaded from, ...)
// and its access-control list. A clone put in a file's place must carry the
// file's own, not those of the file it was cloned from.
//
// Everything goes through an open descriptor, so a name swapped for a link
// after the file was opened and checked changes nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kirv::platform {

struct OwnAttrs {
  // Name and value of each extended attribute, in name order. On macOS
  // every one the system lists; on Linux those of the user namespace and
  // the POSIX access ACL (system.posix_acl_access), the rest (security
  // labels, capabilities) being the system's to set.
  std::vector<std::pair<std::string, std::string>> Xattrs;
  // macOS: the extended ACL in the system's external form, empty when the
  // file has none. Linux keeps its ACL among the Xattrs, so this stays
  // empty there.
  std::string ACL;

  bool operator==(const OwnAttrs&) const = default;
};

// The attributes of the open file fd. A failure is the bare errno text.
Result<OwnAttrs> ReadOwnAttrs(int fd);

// Makes the attributes of the open file fd exactly want: those it has and
// want lacks are removed, the others set, and the ACL replaced (removed
// when want has none). Setting extended attributes needs write permission
// on the file on some systems, so callers give the file an owner-writable
// mode first. A failure names the attribute: "setxattr NAME: cause".
Status SetOwnAttrs(int fd, const OwnAttrs& want);

}  // namespace kirv::platform
