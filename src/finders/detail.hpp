// Internal parts of the finders module, shared by its source files and its
// tests. Nothing outside the module includes this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "env/env.hpp"
#include "finders/finders.hpp"
#include "platform/dir.hpp"

namespace kirv::finders::detail {

// The lower-cased extension of a path's last element without its ".";
// empty when the name has none. "backup.tar.gz" gives "gz".
std::string typeOf(std::string_view path);

// `hdiutil info -plist` and the image paths in its output; a failure reads
// "hdiutil info: %w".
Result<std::vector<std::string>> hdiutilImages(const Context& ctx, const env::Host& host);

// The text with its character references (&amp; &lt; &gt; &quot; &apos;
// and the numeric &#NN; &#xNN;) decoded; others stay as they are, and a
// number that is no character becomes U+FFFD.
std::string unescapeRefs(std::string_view s);

// One entry of a folder listing.
struct ListedEntry {
  std::string name;
  platform::EntryType type;  // never kUnknown
};

// The entries of the open folder fd in name order (byte order). Types the
// listing leaves open are read without following links; an entry gone
// meanwhile is left out. A failure is the bare errno text.
Result<std::vector<ListedEntry>> listFolder(int fd);

// The first of an absolute path and the folders above it, up to "/", for
// which skip is true; nullopt when none is.
std::optional<std::string> keptOutBy(const SkipRule& skip, const std::string& absPath);

// keptOutBy for a search's root: the path as written and, when links lead
// elsewhere, as they resolve, so that a link on the way (~/lib/Caches with
// lib leading to ~/Library) does not open the way into a kept-out folder.
std::optional<std::string> rootKeptOut(const SkipRule& skip, const std::string& absPath);

}  // namespace kirv::finders::detail
