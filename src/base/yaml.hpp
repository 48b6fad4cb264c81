// YAML as this program reads it: strictly, the way its rule files demand.
//
// Parse reads the first document of a text into a small tree of nodes that
// keeps the line of every node; the Decode functions below turn that tree
// into the program's own types and refuse anything the type does not
// define. Every error is one line in the manner of Go's yaml.v3:
//   yaml: line 12: field size not found in type rule
//   yaml: line 3: cannot unmarshal !!seq into string
//   yaml: line 7: mapping key "id" already defined at line 2
//   yaml: line 4: mapping values are not allowed here   (malformed YAML)
//
// What "strict" means here:
// - a key a record does not define is refused, and so is a key given twice
//   in one mapping (anywhere in the document);
// - a key with an empty value is null, which is told apart from an absent key
//   (Presence); null decodes as the zero value, as in Go;
// - only the plain words true and false are booleans (no yes/no/on/off, no
//   quoted "true"); integers are plain decimal (or 0x/0o) numbers that fit;
//   text takes any scalar but never a list or a mapping;
// - only the first document is read: anything after a "---" or "..." that
//   ends it is ignored. No document at all (an empty text, or only comments)
//   is not an error: Unmarshal says kAbsent and leaves its target alone.
// Nothing here throws.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filetree.hpp"

namespace kirv::yaml {

enum class NodeKind { kNull, kScalar, kSequence, kMapping };

// One node of a parsed document. An alias is the very node its anchor names
// (shared, not copied). Texts point into storage the document keeps, or
// into the packed form it was read from.
struct Node {
  NodeKind Kind = NodeKind::kNull;
  int Line = 0;  // from 1
  // The resolved tag in short form: "!!null", "!!bool", "!!int", "!!float",
  // "!!str", "!!seq", "!!map", or an application tag as written ("!foo").
  std::string_view Tag;
  std::string_view Value;  // scalars only
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<const Node*> Items;
};

class Document {
 public:
  Document() = default;
  // Moving keeps every node where it is; a copy would point into the
  // original.
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root node; nullptr when the text holds no document.
  const Node* Root() const { return root_; }

 private:
  friend Result<Document> Parse(std::string_view text);
  friend Result<Document> Unpack(std::string_view packed);
  friend std::string Pack(const Document& doc);
  // Nodes never move once made: parents and aliases point at them.
  std::deque<Node> nodes_;
  // The texts of a parsed document (a packed one points into its form).
  std::deque<std::string> texts_;
  const Node* root_ = nullptr;
};

// Parses the first document of text. Malformed YAML, text that is not UTF-8,
// control characters, duplicate keys and runaway aliasing are errors.
Result<Document> Parse(std::string_view text);

// The document in a compact form that Unpack reads back without parsing
// any YAML: the build packs the built-in rule files, so that loading them
// costs no parse at start-up. Nodes keep their kinds, lines, tags, values
// and shared aliases.
std::string Pack(const Document& doc);
// Reads what Pack wrote; anything else is the error "yaml: packed form: ...".
// The document's texts point into packed, which must outlive it (the built-in
// forms live as long as the program).
Result<Document> Unpack(std::string_view packed);

// What a lookup found.
enum class Presence { kAbsent, kNull, kSet };

// "yaml: line N: cannot unmarshal <tag>[ `<value>`] into <type>".
Error TypeError(const Node& n, std::string_view type);

// The type names that errors show, in Go's manner ("[]string",
// "map[string]string"). A record type of a format gets its own overload
//   std::string TypeName(const Rule*);
// in its own namespace, beside its Decode.
inline std::string TypeName(const bool*) { return "bool"; }
inline std::string TypeName(const int64_t*) { return "int64"; }
inline std::string TypeName(const std::string*) { return "string"; }
template <typename T>
std::string TypeName(const std::vector<T>*);
template <typename T>
std::string TypeName(const std::map<std::string, T>*);
template <typename T>
std::string TypeName(const std::optional<T>*);

// Decoding a node into a value. A null node gives the zero value (an empty
// text, list or map, false, 0, nullopt); anything of the wrong shape is a
// TypeError. A record type of a format gets its own overload
//   Status Decode(const yaml::Node& n, Rule* out);
// in its own namespace (found by argument-dependent lookup), usually written
// with DecodeMapping below.
Status Decode(const Node& n, bool* out);
Status Decode(const Node& n, int64_t* out);
Status Decode(const Node& n, std::string* out);
template <typename T>
Status Decode(const Node& n, std::vector<T>* out);
template <typename T>
Status Decode(const Node& n, std::map<std::string, T>* out);
template <typename T>
Status Decode(const Node& n, std::optional<T>* out);

// One field of a record: its key, how to decode its value, and optionally
// where to say whether the key was absent, null or set.
struct FieldSpec {
  std::string_view Key;
  std::function<Status(const Node&)> Decode;
  Presence* Found = nullptr;
};

template <typename T>
FieldSpec Field(std::string_view key, T* out, Presence* presence = nullptr) {
  return FieldSpec{key, [out](const Node& n) { return Decode(n, out); }, presence};
}

// Decodes a mapping into a record whose fields are listed; type names the
// record in errors. Keys are taken in document order; a key not listed is
// "yaml: line N: field KEY not found in type TYPE". A null node leaves the
// record as it is (every presence kAbsent).
Status DecodeMapping(const Node& n, std::string_view type, std::initializer_list<FieldSpec> fields);

// Parses text and decodes its first document into *out. Says kAbsent (and
// leaves *out alone) when there is no document, kNull when the document is
// null (*out then holds the zero value), else kSet.
template <typename T>
Result<Presence> Unmarshal(std::string_view text, T* out);
// Decodes a parsed document into *out as Unmarshal does.
template <typename T>
Result<Presence> DecodeDocument(const Document& doc, T* out);
// Unmarshal of the file name of tree, read from the packed form the build
// made of it when there is one (see FileTree::Packed), else from its text.
template <typename T>
Result<Presence> UnmarshalFile(const FileTree& tree, std::string_view name, T* out);

// ---- templates ----

template <typename T>
std::string TypeName(const std::vector<T>*) {
  return "[]" + TypeName(static_cast<const T*>(nullptr));
}

template <typename T>
std::string TypeName(const std::map<std::string, T>*) {
  return "map[string]" + TypeName(static_cast<const T*>(nullptr));
}

template <typename T>
std::string TypeName(const std::optional<T>*) {
  return TypeName(static_cast<const T*>(nullptr));
}

template <typename T>
Status Decode(const Node& n, std::vector<T>* out) {
  if (n.Kind == NodeKind::kNull) {
    out->clear();
    return Ok();
  }
  if (n.Kind != NodeKind::kSequence) return Fail(TypeError(n, TypeName(out)));
  std::vector<T> items;
  items.reserve(n.Items.size());
  for (const Node* item : n.Items) {
    T elem{};
    KIRV_TRY(Decode(*item, &elem));
    items.push_back(std::move(elem));
  }
  *out = std::move(items);
  return Ok();
}

template <typename T>
Status Decode(const Node& n, std::map<std::string, T>* out) {
  if (n.Kind == NodeKind::kNull) {
    out->clear();
    return Ok();
  }
  if (n.Kind != NodeKind::kMapping) return Fail(TypeError(n, TypeName(out)));
  std::map<std::string, T> m;
  for (size_t i = 0; i + 1 < n.Items.size(); i += 2) {
    std::string key;
    KIRV_TRY(Decode(*n.Items[i], &key));
    T value{};
    KIRV_TRY(Decode(*n.Items[i + 1], &value));
    m[std::move(key)] = std::move(value);
  }
  *out = std::move(m);
  return Ok();
}

template <typename T>
Status Decode(const Node& n, std::optional<T>* out) {
  if (n.Kind == NodeKind::kNull) {
    out->reset();
    return Ok();
  }
  T value{};
  KIRV_TRY(Decode(n, &value));
  *out = std::move(value);
  return Ok();
}

template <typename T>
Result<Presence> Unmarshal(std::string_view text, T* out) {
  Document doc = KIRV_TRY(Parse(text));
  return DecodeDocument(doc, out);
}

template <typename T>
Result<Presence> DecodeDocument(const Document& doc, T* out) {
  if (doc.Root() == nullptr) return Presence::kAbsent;
  KIRV_TRY(Decode(*doc.Root(), out));
  return doc.Root()->Kind == NodeKind::kNull ? Presence::kNull : Presence::kSet;
}

template <typename T>
Result<Presence> UnmarshalFile(const FileTree& tree, std::string_view name, T* out) {
  if (std::optional<std::string_view> packed = tree.Packed(name)) {
    Document doc = KIRV_TRY(Unpack(*packed));
    return DecodeDocument(doc, out);
  }
  std::string text = KIRV_TRY(tree.ReadFile(name));
  return Unmarshal(text, out);
}

}  // namespace kirv::yaml
