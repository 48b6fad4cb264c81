// Property lists: Apple's XML form read into a tree of plain values, and
// any property-list file (binary, XML, old-style) read into such a tree.
//
// The XML reader is strict and self-contained: it loads no external entity,
// expands no entity a document declares and knows the element names of
// Apple's format only. Files in other forms are converted to XML by the
// system's plutil, started with an explicit argument list through the run's
// host.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "env/env.hpp"

namespace kirv::plist {

// A property-list value: an object for a dict (string keys), an array, a
// string (also for data, kept as its Base64 text, and for date, kept as
// written), a signed 64-bit integer, a double or a boolean.
using Value = json::Value;

// The value of an XML property-list document: the first element after the
// start tag of the first "plist" element (namespaces ignored). Whatever
// comes before is passed over.
//
// Errors: "not a property list: CAUSE" when the document is not well-formed
// XML, holds a NUL byte or is not UTF-8, or has no value after its "plist"
// tag; inside the value, unchanged through every dict and array, "unknown
// property list element NAME", an integer or real that does not read
// ("parse integer "TEXT": value out of range", "... invalid syntax"), an
// entity reference other than XML's five and character references, and a
// tree nested deeper than MaxDepth.
Result<Value> ParsePlist(std::string_view doc);

// How deep dicts and arrays may nest; deeper is refused rather than read
// with the stack at risk.
inline constexpr int MaxDepth = 256;

// The property-list file at path as a dictionary. Only a regular file
// (links followed) of at most MaxFile bytes is read. A file that already is
// an XML property list is read as it stands; any other form is converted by
// `plutil -convert xml1 -o - -` with the file's bytes on its standard input,
// run by host and stopped when ctx ends.
//
// Errors, each naming the path: the file's own read error unchanged (a
// refused read still tests as a permission error); "PATH is not a readable
// property list: WHY", WHY being "not a regular file", "larger than 1048576
// bytes", plutil's complaint or why it did not run or end (a cancellation
// still matches), or the reader's error; "PATH is not a dictionary: CAUSE".
Result<Value> ReadPlist(const Context& ctx, const env::Host& host, const std::string& path);

inline constexpr size_t MaxFile = size_t{1} << 20;

}  // namespace kirv::plist
