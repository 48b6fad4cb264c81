// JSON as this program writes and reads it.
//
// Writing matches Go's encoding/json byte for byte: keys in insertion order,
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on, invalid UTF-8
// replaced by U+FFFD, floats in Go's shortest form. Reading is strict where a
// format asks for it: fields the format does not define are refused.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kirv::json {

// Object keys keep the order in which they were set.
using Value = nlohmann::ordered_json;

// json.Marshal: compact, no final newline.
std::string Encode(const Value& v);
// An Encoder with SetIndent("", "  "): two-space indentation and one final
// newline. Every JSON file and envelope of the program has this form.
std::string EncodeIndent(const Value& v);

// Parses one JSON document (surrounding white space allowed, nothing after
// it). Errors are one line, lower case, with the byte offset.
Result<Value> Parse(std::string_view text);

}  // namespace kirv::json
