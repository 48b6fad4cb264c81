/*
 * Turns YAML text into a tree of nodes, writes such a tree as bytes and reads it back, and decodes
 * nodes into C++ values. Text passes a character check first; then yaml-cpp's parser sends events
 * to a builder, which links nodes through a stack of open collections. The byte form names nodes
 * by number, so reading it takes two passes: one for the fields and numbers, and, once these are
 * known to be in range and free of cycles, one for the pointers. Decoding walks the finished tree
 * and stops at the first value that does not fit. Parents, aliases and the root hold plain
 * addresses into the document's deque, which therefore may grow at its end but must not move its
 * elements.
 */
#include "base/yaml.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/text.hpp"

namespace kirv::yaml {
namespace {

// A document whose aliases expand to more nodes than this, and to many times
// the nodes actually written, is refused: decoding it would take forever.
constexpr size_t maxExpanded = 1'000'000;
constexpr size_t maxAliasRatio = 10;

constexpr std::string_view coreTagPrefix = "tag:yaml.org,2002:";

// Thrown inside the parse only; Parse turns it into an Error.
struct ParseFailure {
  Error error;
};

// yaml-cpp counts lines from 0, errors count from 1. A null mark gives 0, which stands for no
// known line.
int lineOf(const YAML::Mark& m) { return m.is_null() ? 0 : m.line + 1; }

// "tag:yaml.org,2002:int" becomes "!!int"; an application tag such as "!foo" comes back as it is.
std::string shortTag(const std::string& tag) {
  if (tag.starts_with(coreTagPrefix)) return "!!" + tag.substr(coreTagPrefix.size());
  return tag;
}

// False for an empty text, so a bare "0x" or "-" does not pass as a number.
bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool looksInt(std::string_view s) {
  if (s.starts_with("0x")) return allOf(s.substr(2), isHex);
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctal);
  // A sign goes with decimal digits only: "-0x1F" loses its "-" and then fails at the "x", so it
  // ends up as text.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, isDigit);
}

bool looksFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // Digits on both sides of the dot share one count, so "1." and ".5" pass while "." alone does
  // not.
  size_t i = 0, digits = 0;
  while (i < s.size() && isDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) i++, exp++;
    // An exponent needs a digit of its own: "1e5" is a float, "1e" and "1e+" are text.
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The tag of a plain scalar, by the YAML 1.2 core schema narrowed the way
// this reader wants it: only true and false are booleans.
std::string_view resolvePlain(std::string_view v) {
  if (v == "true" || v == "false") return "!!bool";
  // Integers go first, because looksFloat would accept "12" as well.
  if (looksInt(v)) return "!!int";
  if (looksFloat(v)) return "!!float";
  return "!!str";
}

// Builds the tree while the parser runs. A scalar joins its parent at once, a collection only when
// it ends, so its expanded size is final by the time the parent adds it up. The two deques belong
// to the caller and must outlive the builder; a ParseFailure thrown from an event ends the parse.
class NodeBuilder final : public YAML::EventHandler {
 public:
  NodeBuilder(std::deque<Node>* nodes, std::deque<std::string>* texts) : nodes_(nodes), texts_(texts) {}

  const Node* root() const { return root_; }
  // The nodes of the document as if every alias were written out.
  size_t expanded() const { return root_ == nullptr ? 0 : expanded_.at(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node* n = newNode(NodeKind::kNull, mark, "!!null");
    finish(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw ParseFailure{Error::Newf("yaml: line {}: the referenced anchor is not defined", lineOf(mark))};
    // In "&a [*a]" the list is registered before its items arrive, so the alias does find it.
    // Linking it would close a loop, and a walk down the tree would not end.
    if (open_anchors_.contains(anchor))
      throw ParseFailure{Error::Newf("yaml: line {}: an alias refers to a node that contains it", lineOf(mark))};
    add(it->second, mark);
  }

  // The node keeps a view of its tag, so the view must outlast this call: the literals live as
  // long as the program, while the temporary from shortTag has to go through keep.
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp marks a plain scalar "?" and a quoted or block one "!".
    std::string_view resolved = tag == "?" ? resolvePlain(value) : tag == "!" ? "!!str" : keep(shortTag(tag));
    Node* n = newNode(NodeKind::kScalar, mark, resolved);
    n->Value = keep(value);
    // An explicit "!!null x" makes a null node that still has its text, which TypeError can then
    // show.
    if (n->Tag == "!!null") n->Kind = NodeKind::kNull;
    finish(n, anchor);
  }

  // The written tag is dropped here and in OnMapStart: a list tagged "!foo" is still "!!seq".
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(newNode(NodeKind::kSequence, mark, "!!seq"), anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(newNode(NodeKind::kMapping, mark, "!!map"), anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // A collection whose end has not come yet. The views in keys point at texts held by texts_, so
  // they stay good while the frame moves about.
  struct Frame {
    Node* node;
    YAML::anchor_t anchor;
    // Keys of a mapping seen so far, with their lines.
    std::unordered_map<std::string_view, int> keys;
  };

  Node* newNode(NodeKind kind, const YAML::Mark& mark, std::string_view tag) {
    // Growing a deque at its end leaves the addresses of its elements alone, which the pointers in
    // Items, anchors_ and root_ depend on.
    Node& n = nodes_->emplace_back();
    n.Kind = kind;
    n.Line = lineOf(mark);
    n.Tag = tag;
    expanded_[&n] = 1;
    return &n;
  }

  // A text the document keeps; the view stays valid as long as it.
  std::string_view keep(std::string text) {
    if (text.empty()) return {};
    // The view is taken from the string in its final place. A short string may hold its characters
    // inside the object itself, so a container that moves its elements would leave such views
    // dangling.
    return texts_->emplace_back(std::move(text));
  }

  void finish(Node* n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    // The null mark says that the node stands where it was written, so add goes by the node's own
    // line.
    add(n, YAML::Mark::null_mark());
  }

  void open(Node* n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) {
      // The anchor is registered now but the node joins its parent in close; until then
      // open_anchors_ lets OnAlias tell an unfinished target from a finished one.
      anchors_[anchor] = n;
      open_anchors_.insert(anchor);
    }
    stack_.push_back(Frame{n, anchor, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    // The frame has to be off the stack before add runs, since add takes the top of the stack as
    // the parent.
    stack_.pop_back();
    if (f.anchor != YAML::NullAnchor) open_anchors_.erase(f.anchor);
    add(f.node, YAML::Mark::null_mark());
  }

  // Puts a finished node (or an alias's target) into its parent.
  void add(const Node* n, const YAML::Mark& alias_mark) {
    if (stack_.empty()) {
      root_ = n;
      return;
    }
    Frame& parent = stack_.back();
    Node* p = parent.node;
    // Keys and values alternate, so an even count means that a key comes next. Keys that are lists
    // or mappings are not compared.
    if (p->Kind == NodeKind::kMapping && p->Items.size() % 2 == 0 &&
        (n->Kind == NodeKind::kScalar || n->Kind == NodeKind::kNull)) {
      // For an alias used as a key, the line is that of the alias, not of the anchor it names.
      int line = alias_mark.is_null() ? n->Line : lineOf(alias_mark);
      // Keys are compared by text alone, whatever their tags: 1 and "1" clash, and so do a null
      // key without text and "".
      auto [it, fresh] = parent.keys.emplace(n->Value, line);
      if (!fresh)
        throw ParseFailure{Error::Newf("yaml: line {}: mapping key {} already defined at line {}", line,
                                       text::Quote(n->Value), it->second)};
    }
    p->Items.push_back(n);
    // Sizes as if every alias were written out, saturating.
    size_t& total = expanded_[p];
    // A list holding an anchored list of ten scalars and nine aliases to it counts 1 + 10 * 11 =
    // 111, though only 12 nodes were written. Both summands are capped at maxExpanded + 1, so the
    // sum cannot overflow however deep the aliases multiply.
    total = std::min(total + expanded_[n], maxExpanded + 1);
  }

  std::deque<Node>* nodes_;
  std::deque<std::string>* texts_;
  std::unordered_map<const Node*, size_t> expanded_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, const Node*> anchors_;
  std::unordered_set<YAML::anchor_t> open_anchors_;
  const Node* root_ = nullptr;
};

// YAML allows tab, line feed, carriage return and printable characters only,
// and the text must be UTF-8. Returns the line of the first offence, or 0.
struct Offence {
  int line = 0;
  std::string_view what;
};
Offence checkCharacters(std::string_view s) {
  int line = 1;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = text::DecodeRune(s.substr(i), &w);
    // A U+FFFD really written in the text takes three bytes, so a width of 1 marks a byte that
    // could not be decoded.
    if (r == 0xFFFD && w == 1) return {line, "invalid UTF-8"};
    if (r == '\n') line++;
    // This leaves out DEL, the controls from 0x80 to 0x9F except 0x85, the surrogates, and U+FFFE
    // and U+FFFF.
    bool ok = r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
              (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
    if (!ok) return {line, "control characters are not allowed"};
  }
  return {};
}

// A value as an error shows it: at most ten characters, on one line.
std::string excerpt(std::string_view v) {
  // Eleven characters, "abcdefghijk", are shown as "abcdefg...", ten of them in full.
  std::string s = text::RuneCount(v) > 10 ? text::FirstRunes(v, 7) + "..." : std::string(v);
  return text::Printable(s);
}

// Decimal unless a prefix says otherwise, so "010" is ten. On failure *out is left as it was.
Status parseInt(const Node& n, int64_t* out) {
  std::string_view v = n.Value;
  int base = 10;
  bool negative = false;
  if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  // One sign at most, and none after a prefix: "--5" and "0x-5" end here.
  if (v.empty() || v[0] == '+' || v[0] == '-') return Fail(TypeError(n, "int64"));
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  // An explicit !!int tag can bring any text here without looksInt having seen it. For "12abc"
  // from_chars succeeds but stops at the "a", so the end must be compared too; a number beyond 64
  // bits comes back in ec.
  if (ec != std::errc() || end != v.data() + v.size()) return Fail(TypeError(n, "int64"));
  constexpr uint64_t maxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The lowest int64 has a magnitude one above the highest, 9223372036854775808. It does not fit
    // the signed type before it is negated, so it gets a case of its own.
    if (mag > maxInt64 + 1) return Fail(TypeError(n, "int64"));
    *out = mag == maxInt64 + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > maxInt64) return Fail(TypeError(n, "int64"));
    *out = static_cast<int64_t>(mag);
  }
  return Ok();
}

}  // namespace

Result<Document> Parse(std::string_view text) {
  // Covers the whole text, so a bad character after the first document is an error even though
  // that part is not parsed.
  if (Offence o = checkCharacters(text); o.line != 0) return Fail(Error::Newf("yaml: line {}: {}", o.line, o.what));
  Document doc;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    NodeBuilder builder(&doc.nodes_, &doc.texts_);
    // Only the first document: the parser reads no further than its end.
    if (!parser.HandleNextDocument(builder)) return doc;
    // The root points into doc.nodes_, and moving doc out to the caller keeps the nodes in place.
    doc.root_ = builder.root();
    size_t expanded = builder.expanded();
    // Both limits must be passed. A flat list of two million items is over the first but far below
    // ten times its own node count, so it is accepted; 200 nodes that expand past a million are
    // refused.
    if (expanded > maxExpanded && expanded > maxAliasRatio * doc.nodes_.size())
      return Fail(Error::New("yaml: document contains excessive aliasing"));
    return doc;
  } catch (const ParseFailure& f) {
    return Fail(f.error);
  } catch (const YAML::Exception& e) {
    // YAML::Exception is itself a std::exception, so its handler must stand before the general
    // one, which has no line to give.
    if (e.mark.is_null()) return Fail(Error::Newf("yaml: {}", e.msg));
    return Fail(Error::Newf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Error::Newf("yaml: {}", e.what()));
  }
}

// --- the packed form ----------------------------------------------------------
//
// "KIRVYPK1", the node count and the root's index (noRoot for none), then
// every node: its kind, line, tag, value and the indices of its items.
// Numbers are 32-bit little-endian; texts are a length and the bytes.

namespace {

constexpr std::string_view packMagic = "KIRVYPK1";
// Cannot clash with a real root: an index is below the count, and the count is at most this
// number.
constexpr uint32_t noRoot = 0xffffffff;

// Writes the low 32 bits, lowest byte first: 258 becomes the bytes 2, 1, 0, 0. Counts and lengths
// must therefore fit 32 bits.
void put32(std::string* out, uint64_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putText(std::string* out, std::string_view t) {
  put32(out, t.size());
  out->append(t);
}

// Reads the packed form front to back; every read checks what is left.
class Unpacker {
 public:
  explicit Unpacker(std::string_view in) : in_(in) {}
  bool u32(uint32_t* v) {
    if (in_.size() < 4) return false;
    *v = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    for (int i = 0; i < 4; i++) *v |= static_cast<uint32_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(4);
    return true;
  }
  // Gives a view into the input, not a copy. After a failure the length may already be consumed,
  // so the caller has to give up.
  bool text(std::string_view* t) {
    uint32_t n = 0;
    if (!u32(&n) || in_.size() < n) return false;
    *t = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }
  size_t left() const { return in_.size(); }

 private:
  std::string_view in_;
};

// The items of every node as node numbers, one node after another: node i's
// are items[first[i]] up to items[first[i + 1]].
struct ItemTable {
  std::vector<uint32_t> items;
  // Has one entry more than there are nodes. Items {1, 2}, {} and {1} give items = 1, 2, 1 and
  // first = 0, 2, 2, 3, so node 1 has size 2 - 2 = 0.
  std::vector<uint32_t> first;
  size_t nodes() const { return first.size() - 1; }
  size_t size(uint32_t node) const { return first[node + 1] - first[node]; }
  uint32_t at(uint32_t node, size_t k) const { return items[first[node] + k]; }
};

// Whether following items from any node comes back to it.
bool hasCycle(const ItemTable& t) {
  // Open nodes lie on the path being followed; closed ones have been followed to the end without a
  // loop and need no second visit.
  enum : char { kUnseen, kOpen, kClosed };
  std::vector<char> state(t.nodes(), kUnseen);
  // An explicit stack of nodes, each with its next item, so that deep nesting in the input does
  // not use up the call stack.
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (size_t start = 0; start < t.nodes(); start++) {
    if (state[start] != kUnseen) continue;
    stack.assign(1, {static_cast<uint32_t>(start), 0});
    state[start] = kOpen;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == t.size(node)) {
        state[node] = kClosed;
        stack.pop_back();
        continue;
      }
      // The position must move on before the emplace_back below, which may reallocate the stack
      // and invalidate node and next.
      uint32_t child = t.at(node, next++);
      // With 0 holding 1 and 1 holding 0, node 0 is still open when 1 reaches it. A node shared by
      // two parents is closed by the second visit and passes.
      if (state[child] == kOpen) return true;
      if (state[child] == kUnseen) {
        state[child] = kOpen;
        stack.emplace_back(child, 0);
      }
    }
  }
  return false;
}

}  // namespace

std::string Pack(const Document& doc) {
  std::map<const Node*, uint32_t> index;
  // Nodes are numbered by their place in the deque, the order in which they are written below, so
  // no node has to carry its number.
  for (const Node& n : doc.nodes_) index.emplace(&n, static_cast<uint32_t>(index.size()));
  std::string out(packMagic);
  put32(&out, doc.nodes_.size());
  put32(&out, doc.Root() == nullptr ? noRoot : index.at(doc.Root()));
  for (const Node& n : doc.nodes_) {
    put32(&out, static_cast<uint32_t>(n.Kind));
    put32(&out, static_cast<uint32_t>(n.Line));
    putText(&out, n.Tag);
    putText(&out, n.Value);
    put32(&out, n.Items.size());
    for (const Node* item : n.Items) put32(&out, index.at(item));
  }
  return out;
}

Result<Document> Unpack(std::string_view packed) {
  auto bad = [](std::string_view why) { return Fail(Error::Newf("yaml: packed form: {}", why)); };
  if (!packed.starts_with(packMagic)) return bad("not packed");
  Unpacker in(packed.substr(packMagic.size()));
  uint32_t count = 0, root = 0;
  if (!in.u32(&count) || !in.u32(&root)) return bad("cut off");
  if (root != noRoot && root >= count) return bad("no such root");
  // Every node takes at least five numbers, so a count the rest cannot hold
  // fails as cut off below; room is made only for what can be there.
  const size_t fits = std::min<size_t>(count, in.left() / 20);
  Document doc;
  ItemTable table;
  table.first.reserve(fits + 1);
  for (uint32_t i = 0; i < count; i++) {
    Node& n = doc.nodes_.emplace_back();
    uint32_t kind = 0, line = 0, size = 0;
    if (!in.u32(&kind) || !in.u32(&line) || !in.text(&n.Tag) || !in.text(&n.Value) || !in.u32(&size))
      return bad("cut off");
    // Checked before the casts, so that no kind outside the enum and no negative line gets into
    // the tree.
    if (kind > static_cast<uint32_t>(NodeKind::kMapping) || line > INT32_MAX) return bad("a node out of range");
    n.Kind = static_cast<NodeKind>(kind);
    n.Line = static_cast<int>(line);
    table.first.push_back(static_cast<uint32_t>(table.items.size()));
    for (uint32_t k = 0; k < size; k++) {
      uint32_t at = 0;
      if (!in.u32(&at)) return bad("cut off");
      // An item may name a node that comes later in the bytes, so it is checked against the count,
      // not against the nodes read so far.
      if (at >= count) return bad("no such node");
      table.items.push_back(at);
    }
  }
  // The closing entry gives the last node its end; ItemTable's size and nodes count on it.
  table.first.push_back(static_cast<uint32_t>(table.items.size()));
  if (!in.done()) return bad("more after the last node");
  // Decode follows items by recursion, so a loop must be ruled out before the pointers are set.
  if (hasCycle(table)) return bad("a node contains itself");
  // All nodes exist by now, so every number can become an address, forward references included.
  for (uint32_t i = 0; i < count; i++) {
    Node& n = doc.nodes_[i];
    n.Items.reserve(table.size(i));
    for (size_t k = 0; k < table.size(i); k++) n.Items.push_back(&doc.nodes_[table.at(i, k)]);
  }
  if (root != noRoot) doc.root_ = &doc.nodes_[root];
  return doc;
}

Error TypeError(const Node& n, std::string_view type) {
  std::string value;
  if (n.Kind == NodeKind::kScalar || n.Kind == NodeKind::kNull)
    if (!n.Value.empty() || n.Kind == NodeKind::kScalar) value = " `" + excerpt(n.Value) + "`";
  return Error::Newf("yaml: line {}: cannot unmarshal {}{} into {}", n.Line, text::Printable(n.Tag), value, type);
}

Status Decode(const Node& n, bool* out) {
  if (n.Kind == NodeKind::kNull) {
    *out = false;
    return Ok();
  }
  // The tag refuses a quoted "true", which is !!str; the comparison of the value refuses an
  // explicit "!!bool yes".
  if (n.Kind != NodeKind::kScalar || n.Tag != "!!bool" || (n.Value != "true" && n.Value != "false"))
    return Fail(TypeError(n, "bool"));
  *out = n.Value == "true";
  return Ok();
}

Status Decode(const Node& n, int64_t* out) {
  if (n.Kind == NodeKind::kNull) {
    *out = 0;
    return Ok();
  }
  // "1.0" is tagged !!float and is refused, whole number or not.
  if (n.Kind != NodeKind::kScalar || n.Tag != "!!int") return Fail(TypeError(n, "int64"));
  return parseInt(n, out);
}

Status Decode(const Node& n, std::string* out) {
  if (n.Kind == NodeKind::kNull) {
    out->clear();
    return Ok();
  }
  // The tag does not matter here: 0x10 and true decode to the text as it was written.
  if (n.Kind != NodeKind::kScalar) return Fail(TypeError(n, "string"));
  *out = n.Value;
  return Ok();
}

Status DecodeMapping(const Node& n, std::string_view type, std::initializer_list<FieldSpec> fields) {
  // Reset first, so that a null node or an early error leaves no Presence from an earlier use.
  for (const FieldSpec& f : fields)
    if (f.Found != nullptr) *f.Found = Presence::kAbsent;
  if (n.Kind == NodeKind::kNull) return Ok();
  if (n.Kind != NodeKind::kMapping) return Fail(TypeError(n, type));
  // The bound keeps a last key without a value from being read past the end.
  for (size_t i = 0; i + 1 < n.Items.size(); i += 2) {
    const Node& key = *n.Items[i];
    const Node& value = *n.Items[i + 1];
    // The key as Decode would give it as text, without a copy.
    if (key.Kind != NodeKind::kScalar && key.Kind != NodeKind::kNull) return Fail(TypeError(key, "string"));
    const std::string_view name = key.Kind == NodeKind::kNull ? std::string_view() : key.Value;
    const FieldSpec* field = nullptr;
    for (const FieldSpec& f : fields)
      if (f.Key == name) field = &f;
    if (field == nullptr)
      return Fail(Error::Newf("yaml: line {}: field {} not found in type {}", key.Line, text::Printable(name), type));
    // Fields decode straight into the caller's record, so after an error those before it have
    // already changed. Found is set only once the value has decoded.
    KIRV_TRY(field->Decode(value));
    if (field->Found != nullptr) *field->Found = value.Kind == NodeKind::kNull ? Presence::kNull : Presence::kSet;
  }
  return Ok();
}

}  // namespace kirv::yaml
