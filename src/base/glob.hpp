// Shell-style patterns with the semantics of Go's path/filepath.Match, and
// the expansion of a relative pattern inside a trusted folder.
//
// A pattern is matched against a whole name:
//   *        any run of characters other than "/", also a leading "."
//   ?        one character other than "/"
//   [...]    one character of a class: single characters and ranges "a-z",
//            negated by a leading "^"; "\" escapes inside a class too
//   \c       the character c itself
//   other    itself
// A malformed pattern is ErrBadPattern. (fnmatch(3) differs in several of
// these points, so it is not used.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kirv::glob {

// Go's filepath.ErrBadPattern.
extern const Kind ErrBadPattern;  // "syntax error in pattern"

// Whether name matches pattern as a whole. Like Go, a syntax error is found
// wherever it lies in the pattern, unless the name already matched.
Result<bool> Match(std::string_view pattern, std::string_view name);

// ErrBadPattern when any part of the pattern is malformed, whatever name it
// would be matched against.
Status ValidatePattern(std::string_view pattern);

// True when s holds a character with meaning in a pattern: * ? [ or \.
bool HasMeta(std::string_view s);

// s with a backslash before every \ * ? and [, so that it matches itself.
std::string Escape(std::string_view s);

// The one name that pattern matches when it has no wildcard: its escapes
// taken out. None when an unescaped * ? or [ is in it, or it ends in a
// lone backslash.
std::optional<std::string> Literal(std::string_view pattern);

// The paths below base that a relative pattern of "/"-separated segments
// names, level by level: each folder's entry names are read in byte order
// (hidden names included, "." and ".." never) and matched against the
// segment; a segment without meta characters names itself when it exists
// (its own metadata, so a dangling symbolic link exists).
//
// Only real folders are entered. base is taken as it is (it may be a link),
// but every entry that a segment other than the last one names is entered
// only when its own metadata says folder: a symbolic link in the middle of a
// pattern is never followed, so a linked folder cannot carry a match outside
// the tree it was meant for. The last segment may name a link; it is
// returned as a path and not followed.
//
// Results are clean paths (base joined with the names), base's own matches
// in the order of the walk. A folder that cannot be read, or a path that does
// not exist, gives no matches and no error. Errors: ErrBadPattern for a
// malformed segment; an absolute pattern, or one with a ".." segment, is
// refused. Empty and "." segments name the folder they are in.
Result<std::vector<std::string>> Expand(const std::string& base, std::string_view pattern);

}  // namespace kirv::glob
