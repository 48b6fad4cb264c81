#include "plan/plan.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace kirv::plan {

Result<plan::Identity> IdentityOf(const std::string& path) {
  platform::FileInfo fi = KIRV_TRY(platform::Lstat(path));
  return plan::Identity{fi.Dev, fi.Ino, fi.Mode, fi.Size, fi.MtimeNs};
}

// --- writing ----------------------------------------------------------------------

json::Value ToJSON(const plan::Identity& id) {
  json::Value v = json::Value::object();
  v["dev"] = id.Dev;
  v["ino"] = id.Ino;
  v["mode"] = id.Mode;
  v["size"] = id.Size;
  v["mtime_ns"] = id.MtimeNs;
  return v;
}

json::Value ToJSON(const Item& it) {
  json::Value v = json::Value::object();
  v["id"] = it.ID;
  v["source"] = it.Source;
  v["path"] = it.Path;
  v["bytes"] = it.Bytes;
  v["risk"] = it.Risk;
  v["regenerates"] = it.Regenerates;
  v["explain"] = it.Explain;
  v["action"] = it.Action;
  if (!it.Command.empty()) v["command"] = it.Command.get();
  if (!it.ProtectIf.empty()) {
    json::Value conds = json::Value::array();
    for (const auto& c : it.ProtectIf.get()) conds.push_back(rules::ToJSON(c));
    v["protect_if"] = std::move(conds);
  }
  if (it.KeepCopy) v["keep_copy"] = {{"path", it.KeepCopy->Path}, {"identity", ToJSON(it.KeepCopy->Identity)}};
  if (!it.CloneFrom.empty()) v["clone_from"] = it.CloneFrom.get();
  if (!it.Requires.empty()) v["requires"] = it.Requires.get();
  v["identity"] = ToJSON(it.Identity);
  v["selected"] = it.Selected;
  return v;
}

json::Value ToJSON(const Skip& s) {
  json::Value v = json::Value::object();
  v["path"] = s.Path;
  v["source"] = s.Source;
  v["reason"] = s.Reason;
  if (!s.Detail.empty()) v["detail"] = s.Detail;
  return v;
}

namespace {

// The keys of a plan before its two lists.
json::Value head(const Plan& p) {
  json::Value v = json::Value::object();
  json::Reserve(v, 6);
  v["schema_version"] = p.SchemaVersion;
  v["kind"] = p.Kind;
  v["created_at"] = timefmt::RFC3339Nano(p.CreatedAt);
  v["home"] = p.Home;
  return v;
}

}  // namespace

json::Value ToJSON(const Plan& p) {
  json::Value v = head(p);
  json::Value items = json::Value::array();
  for (const auto& it : p.Items) items.push_back(ToJSON(it));
  v["items"] = std::move(items);
  json::Value skipped = json::Value::array();
  for (const auto& s : p.Skipped) skipped.push_back(ToJSON(s));
  v["skipped"] = std::move(skipped);
  return v;
}

// Item by item: a plan of many thousands of items is never held as one JSON
// tree or one text besides the plan itself.
Status Write(Writer& w, const Plan& p) {
  json::Stream s(w);
  s.BeginObject();
  const json::Value keys = head(p);
  for (const auto& [key, value] : keys.items()) {
    s.Key(key);
    s.Put(value);
  }
  s.Key("items");
  s.BeginArray();
  for (const auto& it : p.Items) s.Put(ToJSON(it));
  s.EndArray();
  s.Key("skipped");
  s.BeginArray();
  for (const auto& sk : p.Skipped) s.Put(ToJSON(sk));
  s.EndArray();
  s.EndObject();
  return s.Finish();
}

// --- reading ------------------------------------------------------------------------

namespace {

// A list that may be null (written by a plan whose list was never made):
// null reads as an empty list.
template <typename T>
Status optionalList(json::ObjectReader& r, std::string_view key, std::vector<T>* out) {
  KIRV_TRY(r.Optional(key, out));
  return {};
}

}  // namespace

Status Decode(const json::Value& v, const std::string& path, plan::Identity* out, UnknownKeys unknown) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  KIRV_TRY(r.Optional("dev", &out->Dev));
  KIRV_TRY(r.Optional("ino", &out->Ino));
  KIRV_TRY(r.Optional("mode", &out->Mode));
  KIRV_TRY(r.Optional("size", &out->Size));
  KIRV_TRY(r.Optional("mtime_ns", &out->MtimeNs));
  return unknown == UnknownKeys::kRefuse ? r.Done() : Ok();
}

Status Decode(const json::Value& v, const std::string& path, plan::KeepCopy* out) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  KIRV_TRY(r.Optional("path", &out->Path));
  KIRV_TRY(r.Optional("identity", &out->Identity));
  return r.Done();
}

Status Decode(const json::Value& v, const std::string& path, Item* out) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  KIRV_TRY(r.Optional("id", &out->ID));
  KIRV_TRY(r.Optional("source", &out->Source));
  KIRV_TRY(r.Optional("path", &out->Path));
  KIRV_TRY(r.Optional("bytes", &out->Bytes));
  KIRV_TRY(r.Optional("risk", &out->Risk));
  KIRV_TRY(r.Optional("regenerates", &out->Regenerates));
  KIRV_TRY(r.Optional("explain", &out->Explain));
  KIRV_TRY(r.Optional("action", &out->Action));
  // Into the item only when set: an empty one takes no room.
  std::vector<std::string> command;
  KIRV_TRY(optionalList(r, "command", &command));
  out->Command = std::move(command);
  std::vector<rules::Condition> protectIf;
  KIRV_TRY(optionalList(r, "protect_if", &protectIf));
  out->ProtectIf = std::move(protectIf);
  plan::KeepCopy keep;
  if (KIRV_TRY(r.Optional("keep_copy", &keep)) == json::Presence::kSet) out->KeepCopy = std::move(keep);
  std::string cloneFrom, required;
  KIRV_TRY(r.Optional("clone_from", &cloneFrom));
  out->CloneFrom = std::move(cloneFrom);
  KIRV_TRY(r.Optional("requires", &required));
  out->Requires = std::move(required);
  KIRV_TRY(r.Optional("identity", &out->Identity));
  KIRV_TRY(r.Optional("selected", &out->Selected));
  return r.Done();
}

Status Decode(const json::Value& v, const std::string& path, Skip* out) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  KIRV_TRY(r.Optional("path", &out->Path));
  KIRV_TRY(r.Optional("source", &out->Source));
  KIRV_TRY(r.Optional("reason", &out->Reason));
  KIRV_TRY(r.Optional("detail", &out->Detail));
  return r.Done();
}

namespace {

// The items of a plan's list, decoded while it was parsed, and the first
// error among them. A deque grows without moving what it holds, so the
// items are copied once, into a list of the right size, instead of into a
// list that doubles and then shrinks: a large plan's items would be held
// up to three times over.
struct StreamedItems {
  std::deque<Item> items;
  std::optional<Error> err;
};

// v's items come from streamed when v holds a list under "items" (left empty
// there by the parse): the errors come in the same order as when the whole
// tree is decoded.
Status decodePlan(const json::Value& v, const std::string& path, Plan* out, StreamedItems* streamed) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  out->SchemaVersion = 0;  // a plan without the key reads as version 0
  KIRV_TRY(r.Optional("schema_version", &out->SchemaVersion));
  KIRV_TRY(r.Optional("kind", &out->Kind));
  std::string created;
  if (KIRV_TRY(r.Optional("created_at", &created)) == json::Presence::kSet)
    out->CreatedAt = KIRV_TRY(timefmt::ParseRFC3339(created));
  KIRV_TRY(r.Optional("home", &out->Home));
  if (const json::Value* items = r.Find("items"); streamed && items && items->is_array()) {
    if (streamed->err) return Fail(*streamed->err);
    out->Items.clear();
    out->Items.reserve(streamed->items.size());
    for (Item& it : streamed->items) out->Items.push_back(std::move(it));
    streamed->items.clear();
  } else {
    KIRV_TRY(optionalList(r, "items", &out->Items));
  }
  KIRV_TRY(optionalList(r, "skipped", &out->Skipped));
  return r.Done();
}

}  // namespace

Status Decode(const json::Value& v, const std::string& path, Plan* out) { return decodePlan(v, path, out, nullptr); }

namespace {

Status noNUL(std::string_view what, std::string_view p) {
  if (!path::HasNUL(p)) return Ok();
  return Fail(Error::Newf("{} {} holds a NUL byte", what, text::Quote(p)));
}

// A path with a NUL byte would pass every check as the whole text and reach
// the system cut at the NUL, naming another file: a protected one, or one
// the whitelist keeps.
Status refuseNUL(const Plan& p) {
  KIRV_TRY(noNUL("home", p.Home));
  for (const Item& it : p.Items) {
    Status st = noNUL("path", it.Path);
    if (st) st = noNUL("clone_from", it.CloneFrom.get());
    if (st && it.KeepCopy) st = noNUL("keep_copy path", it.KeepCopy->Path);
    for (const std::string& arg : it.Command)
      if (st) st = noNUL("command argument", arg);
    if (!st) return Fail(st.error().Wrapf("item {}", text::Quote(it.ID)));
  }
  for (const Skip& s : p.Skipped) KIRV_TRY(noNUL("skipped path", s.Path));
  return Ok();
}

}  // namespace

namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<json::Value>;

// Builds the tree of a plan but for the elements of its "items" list, which
// are decoded into items one by one as they end: a plan of many thousands of
// items is never held as a tree. The events are nlohmann's SAX interface.
class PlanParser {
 public:
  PlanParser() : top_(doc, true) {}

  json::Value doc;
  StreamedItems streamed;

  bool null() {
    return value([](DomParser& d) { return d.null(); });
  }
  bool boolean(bool b) {
    return value([&](DomParser& d) { return d.boolean(b); });
  }
  bool number_integer(json::Value::number_integer_t n) {
    return value([&](DomParser& d) { return d.number_integer(n); });
  }
  bool number_unsigned(json::Value::number_unsigned_t n) {
    return value([&](DomParser& d) { return d.number_unsigned(n); });
  }
  bool number_float(json::Value::number_float_t f, const std::string& s) {
    return value([&](DomParser& d) { return d.number_float(f, s); });
  }
  bool string(std::string& s) {
    return value([&](DomParser& d) { return d.string(s); });
  }
  bool binary(json::Value::binary_t& b) {
    return value([&](DomParser& d) { return d.binary(b); });
  }
  bool start_object(size_t n) {
    return open([&](DomParser& d) { return d.start_object(n); });
  }
  bool start_array(size_t n) {
    if (!elem_ && depth_ == 1 && key_ == "items") {
      // A later "items" key replaces an earlier one, as in a tree.
      inItems_ = true;
      streamed = {};
      index_ = 0;
    }
    return open([&](DomParser& d) { return d.start_array(n); });
  }
  bool end_object() {
    return close([](DomParser& d) { return d.end_object(); });
  }
  bool end_array() {
    return close([](DomParser& d) { return d.end_array(); });
  }
  bool key(std::string& k) {
    if (elem_) return elem_->key(k);
    if (depth_ == 1) key_ = k;
    return top_.key(k);
  }
  // The exception's own type, not its base: the parser's thrown error must
  // still say it is a parse error, with the byte it stopped at.
  template <typename Exception>
  bool parse_error(size_t pos, const std::string& token, const Exception& e) {
    return top_.parse_error(pos, token, e);  // throws
  }

 private:
  bool atElement() const { return !elem_ && inItems_ && depth_ == 2; }

  template <typename F>
  bool value(F f) {
    if (elem_) return f(*elem_);
    if (!atElement()) return f(top_);
    json::Value v;
    DomParser d(v, true);
    bool ok = f(d);
    decode(v);
    return ok;
  }
  template <typename F>
  bool open(F f) {
    if (elem_) {
      elemDepth_++;
      return f(*elem_);
    }
    if (atElement()) {
      elemValue_ = json::Value();
      elem_.emplace(elemValue_, true);
      elemDepth_ = 1;
      return f(*elem_);
    }
    depth_++;
    return f(top_);
  }
  template <typename F>
  bool close(F f) {
    if (elem_) {
      bool ok = f(*elem_);
      if (--elemDepth_ == 0) {
        elem_.reset();
        decode(elemValue_);
        elemValue_ = json::Value();
      }
      return ok;
    }
    if (inItems_ && depth_ == 2) inItems_ = false;
    depth_--;
    return f(top_);
  }
  void decode(const json::Value& v) {
    size_t i = index_++;
    if (streamed.err) return;
    Item it;
    if (Status st = Decode(v, json::ElementPath("items", i), &it); !st)
      streamed.err = st.error();
    else
      streamed.items.push_back(std::move(it));
  }

  DomParser top_;
  int depth_ = 0;    // containers open in the tree
  std::string key_;  // the last key of the top object
  bool inItems_ = false;
  size_t index_ = 0;
  std::optional<DomParser> elem_;  // the element being built
  json::Value elemValue_;
  int elemDepth_ = 0;
};

// The bytes of a reader, for the parser, read a piece at a time when it
// asks for more: nothing past the end of the first value is read.
struct ReaderInput {
  ReaderInput(Reader& r, size_t maxBytes) : r(r), left(maxBytes), maxBytes(maxBytes) {}
  Reader& r;
  size_t left;  // how much more may be read
  size_t maxBytes;
  std::string buf;
  size_t pos = 0;
  bool ended = false;
  bool blank = true;  // only white space so far
  std::optional<Error> err;

  bool more() {
    if (pos < buf.size()) return true;
    if (ended) return false;
    if (left == 0) {
      // One byte more than allowed tells an endless stream from a plan
      // of exactly maxBytes.
      char probe;
      Result<size_t> n = r.Read(&probe, 1);
      if (n && *n > 0) err = Error::Newf("more than {} bytes: too large for a plan", maxBytes);
      if (!n) err = n.error();
      ended = true;
      buf.clear();
      return false;
    }
    buf.resize(std::min<size_t>(1 << 16, left));
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      if (!n) err = n.error();
      ended = true;
      buf.clear();
      return false;
    }
    left -= *n;
    buf.resize(*n);
    pos = 0;
    if (blank) blank = buf.find_first_not_of(" \t\r\n") == std::string::npos;
    return true;
  }
};

class ReaderIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReaderIterator() = default;
  explicit ReaderIterator(ReaderInput* in) : in_(in) {}
  const char& operator*() const { return in_->buf[in_->pos]; }
  ReaderIterator& operator++() {
    in_->pos++;
    return *this;
  }
  ReaderIterator operator++(int) {
    ReaderIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ReaderIterator& o) const { return done() == o.done(); }

 private:
  bool done() const { return in_ == nullptr || !in_->more(); }
  ReaderInput* in_ = nullptr;
};

template <typename It>
Result<Plan> parsePlan(It first, It last, const std::function<std::optional<Error>()>& inputErr,
                       const std::function<bool()>& blank) {
  PlanParser parser;
  try {
    json::Value::sax_parse(first, last, &parser, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception& e) {
    if (auto err = inputErr()) return Fail(err->Wrap("read plan"));
    if (blank()) return Fail(Error::New("EOF").Wrap("read plan"));
    return Fail(json::ParseFailure(e).Wrap("read plan"));
  }
  Plan p;
  if (auto st = decodePlan(parser.doc, "", &p, &parser.streamed); !st) return Fail(st.error().Wrap("read plan"));
  if (p.SchemaVersion != SchemaVersion)
    return Fail(Error::Newf("plan schema_version {} is not supported (want {})", p.SchemaVersion, SchemaVersion));
  if (Status st = refuseNUL(p); !st) return Fail(st.error().Wrap("read plan"));
  return p;
}

}  // namespace

Result<Plan> Read(std::string_view text) {
  return parsePlan(
      text.begin(), text.end(), [] { return std::optional<Error>(); },
      [&] { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; });
}

Result<Plan> Read(Reader& r, size_t maxBytes) {
  ReaderInput in(r, maxBytes);
  return parsePlan(
      ReaderIterator(&in), ReaderIterator(), [&] { return in.err; }, [&] { return in.blank; });
}

}  // namespace kirv::plan
