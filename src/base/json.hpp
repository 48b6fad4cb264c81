// JSON as this program writes and reads it.
//
// Writing matches Go's encoding/json byte for byte: keys in insertion order,
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on, invalid UTF-8
// replaced by U+FFFD, floats in Go's shortest form. Reading is strict where a
// format asks for it: fields the format does not define are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kirv::json {

// Object keys keep the order in which they were set.
using Value = nlohmann::ordered_json;

// json.Marshal: compact, no final newline. NaN and infinities, which Go
// refuses to encode, are written as null; so is a binary value, which this
// program never builds.
std::string Encode(const Value& v);
// An Encoder with SetIndent("", "  "): two-space indentation and one final
// newline. Every JSON file and envelope of the program has this form.
std::string EncodeIndent(const Value& v);

// Writes one document in the form of EncodeIndent, byte for byte, a piece at
// a time: the envelope is opened and closed here and each value inside it is
// a tree of its own, so a document with a list of many thousands of records
// is never held as one tree or one text. The text goes to the writer in
// pieces of about 64 KB; the first write error is kept, and later calls do
// nothing.
//
//   json::Stream s(w);
//   s.BeginObject();
//   s.Key("items");
//   s.BeginArray();
//   for (const Item& it : items) s.Put(ToJSON(it));
//   s.EndArray();
//   s.EndObject();
//   return s.Finish();
class Stream {
 public:
  explicit Stream(Writer& w) : w_(w) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // The key of the next value of the object being written.
  void Key(std::string_view key);
  // A whole value: the next element of a list, or the value of a key.
  void Put(const Value& v);
  // The final newline, and whatever is still buffered; the first error.
  Status Finish();

 private:
  void before();  // the separator and indentation a new value needs
  void open(char c);
  void close(char c);
  void flushIfFull();

  Writer& w_;
  std::string buf_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool keyed_ = false;       // a key was written and waits for its value
  Status err_;
};

// Builds a tree through the calls of a Stream, so that a record written by
// one function template with either of them has one list of keys for its
// tree and for its streamed text.
class Tree {
 public:
  void BeginObject() { open(true); }
  void EndObject() { close(); }
  void BeginArray() { open(false); }
  void EndArray() { close(); }
  void Key(std::string_view key) { key_ = key; }
  void Put(Value v) { place(std::move(v)); }
  // The value built; the tree is empty afterwards.
  Value Take() { return std::move(root_); }

 private:
  // A container being built. An object's members wait in a list of their
  // own until it is closed, then move into it at once: an object that grows
  // one key at a time copies every value it holds each time it does.
  struct Building {
    bool object = false;
    std::string key;  // the key it goes under in its parent
    std::vector<std::pair<std::string, Value>> members;
    Value elements = Value::array();
  };
  void open(bool object);
  void close();
  void place(Value v);

  Value root_;
  std::vector<Building> open_;  // outermost first
  std::string key_;
};

// Makes room for n keys in the object v. An object keeps its keys in a
// vector whose entries cannot be moved (the key is const), so each time it
// grows every value already set is copied in full: a document that holds a
// long list and gets more keys after it should reserve them first.
inline void Reserve(Value& v, size_t n) { v.get_ref<Value::object_t&>().reserve(n); }

// Parses one JSON document (surrounding white space allowed, nothing after
// it). Errors are one line, lower case, with the byte offset.
Result<Value> Parse(std::string_view text);
// The error of a failed parse, worded as Parse and ParseFirst word it, for
// readers that parse with nlohmann's SAX interface themselves.
Error ParseFailure(const nlohmann::json::exception& e);
// Parses the first JSON value of text and ignores whatever follows it, as
// Go's json.Decoder reads one value from a stream. Empty or blank input is
// the error "EOF".
Result<Value> ParseFirst(std::string_view text);

// Strict decoding of a parsed document into the program's own types.
//
// A format decodes each of its records with an ObjectReader: it asks for
// every field it defines, required or optional, then calls Done, which
// refuses any key that nobody asked about. Values are converted by the Decode
// overloads below; a record type of a format gets its own overload
//
//   Status Decode(const json::Value& v, const std::string& path, Item* out);
//
// in its own namespace (found by argument-dependent lookup), so that lists of
// records and records inside records decode the same way. path names the
// value in errors: "" for the whole document, "items[3].size" further down.
// Every error is one line naming that path, e.g.
//   json: unknown field "items[3].colour"
//   json: cannot unmarshal string into field "items[3].size" of type int64
//   json: missing field "items[3].size"

// JSON null is a type error for all of these (only ObjectReader::Optional
// accepts null, as "not set"). int64 takes integers only: 1.5 and 1e3 are
// refused, as Go refuses them; double takes any number.
Status Decode(const Value& v, const std::string& path, bool* out);
Status Decode(const Value& v, const std::string& path, int64_t* out);
Status Decode(const Value& v, const std::string& path, uint64_t* out);
Status Decode(const Value& v, const std::string& path, uint32_t* out);
Status Decode(const Value& v, const std::string& path, double* out);
Status Decode(const Value& v, const std::string& path, std::string* out);

// The path of element i of the list at path: "items[3]".
std::string ElementPath(const std::string& path, size_t i);

// "json: cannot unmarshal <kind of v> into field <path> of type <type>".
Error TypeError(const Value& v, const std::string& path, std::string_view type);

// A list: every element decoded with its index in the path. On failure *out
// holds the elements before the bad one.
template <typename T>
Status Decode(const Value& v, const std::string& path, std::vector<T>* out) {
  if (!v.is_array()) return Fail(TypeError(v, path, "array"));
  out->clear();
  out->reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    T elem{};
    KIRV_TRY(Decode(v[i], ElementPath(path, i), &elem));
    out->push_back(std::move(elem));
  }
  return Ok();
}

// What ObjectReader::Optional found.
enum class Presence { kAbsent, kNull, kSet };

class ObjectReader {
 public:
  // Reads v, which must be an object; v must outlive the reader.
  static Result<ObjectReader> Open(const Value& v, std::string path);

  // The key's value, or nullptr when the object does not have it. Either way
  // the key counts as one this reader knows, for Done.
  const Value* Find(std::string_view key);

  // A field that must be present and not null.
  template <typename T>
  Status Required(std::string_view key, T* out) {
    const Value* v = Find(key);
    if (v == nullptr) return Fail(Error::Newf("json: missing field {}", quotedPath(key)));
    return Decode(*v, FieldPath(key), out);
  }

  // A field that may be absent or null; then *out is left as it was. The
  // result tells the three cases apart.
  template <typename T>
  Result<Presence> Optional(std::string_view key, T* out) {
    const Value* v = Find(key);
    if (v == nullptr) return Presence::kAbsent;
    if (v->is_null()) return Presence::kNull;
    KIRV_TRY(Decode(*v, FieldPath(key), out));
    return Presence::kSet;
  }

  // Refuses the first key, in the order of the document, that was not asked
  // for with Find, Required or Optional.
  Status Done() const;

  // The path of a field of this object: "items[3].size".
  std::string FieldPath(std::string_view key) const;

 private:
  ObjectReader(const Value* obj, std::string path) : obj_(obj), path_(std::move(path)) {}
  std::string quotedPath(std::string_view key) const;

  const Value* obj_;
  std::string path_;
  std::vector<std::string> known_;
};

}  // namespace kirv::json
