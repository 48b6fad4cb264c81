#include "plan/plan.hpp"

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace kirv::plan {

Result<plan::Identity> IdentityOf(const std::string& path) {
  platform::FileInfo fi = KIRV_TRY(platform::Lstat(path));
  return plan::Identity{fi.dev, fi.ino, fi.mode, fi.size, fi.mtime_ns};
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
  if (!it.Command.empty()) v["command"] = it.Command;
  if (!it.ProtectIf.empty()) {
    json::Value conds = json::Value::array();
    for (const auto& c : it.ProtectIf) conds.push_back(rules::ToJSON(c));
    v["protect_if"] = std::move(conds);
  }
  if (it.KeepCopy) v["keep_copy"] = {{"path", it.KeepCopy->Path}, {"identity", ToJSON(it.KeepCopy->Identity)}};
  if (!it.CloneFrom.empty()) v["clone_from"] = it.CloneFrom;
  if (!it.Requires.empty()) v["requires"] = it.Requires;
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
  KIRV_TRY(optionalList(r, "command", &out->Command));
  KIRV_TRY(optionalList(r, "protect_if", &out->ProtectIf));
  plan::KeepCopy keep;
  if (KIRV_TRY(r.Optional("keep_copy", &keep)) == json::Presence::kSet) out->KeepCopy = std::move(keep);
  KIRV_TRY(r.Optional("clone_from", &out->CloneFrom));
  KIRV_TRY(r.Optional("requires", &out->Requires));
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

Status Decode(const json::Value& v, const std::string& path, Plan* out) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  out->SchemaVersion = 0;  // a plan without the key reads as version 0
  KIRV_TRY(r.Optional("schema_version", &out->SchemaVersion));
  KIRV_TRY(r.Optional("kind", &out->Kind));
  std::string created;
  if (KIRV_TRY(r.Optional("created_at", &created)) == json::Presence::kSet)
    out->CreatedAt = KIRV_TRY(timefmt::ParseRFC3339(created));
  KIRV_TRY(r.Optional("home", &out->Home));
  KIRV_TRY(optionalList(r, "items", &out->Items));
  KIRV_TRY(optionalList(r, "skipped", &out->Skipped));
  return r.Done();
}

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
    if (st) st = noNUL("clone_from", it.CloneFrom);
    if (st && it.KeepCopy) st = noNUL("keep_copy path", it.KeepCopy->Path);
    for (const std::string& arg : it.Command)
      if (st) st = noNUL("command argument", arg);
    if (!st) return Fail(st.error().Wrapf("item {}", text::Quote(it.ID)));
  }
  for (const Skip& s : p.Skipped) KIRV_TRY(noNUL("skipped path", s.Path));
  return Ok();
}

}  // namespace

Result<Plan> Read(std::string_view text) {
  auto doc = json::ParseFirst(text);
  if (!doc) return Fail(doc.error().Wrap("read plan"));
  Plan p;
  if (auto st = Decode(*doc, "", &p); !st) return Fail(st.error().Wrap("read plan"));
  if (p.SchemaVersion != SchemaVersion)
    return Fail(Error::Newf("plan schema_version {} is not supported (want {})", p.SchemaVersion, SchemaVersion));
  if (Status st = refuseNUL(p); !st) return Fail(st.error().Wrap("read plan"));
  return p;
}

namespace {

// Tells when the first JSON value of a stream is complete, so that a plan
// piped in by a program that keeps its end open is taken as soon as it is
// whole instead of waiting for the end of input.
class FirstValue {
 public:
  // Feeds the next bytes; true once the first value has ended.
  bool Feed(std::string_view s) {
    for (char c : s) {
      if (done_) break;
      step(c);
    }
    return done_;
  }

 private:
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void step(char c) {
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        done_ = depth_ == 0;
      }
      return;
    }
    if (!started_) {
      if (space(c)) return;
      started_ = true;
      if (c == '{' || c == '[')
        depth_ = 1;
      else if (c == '"')
        inString_ = true;
      else
        scalar_ = true;
      return;
    }
    if (scalar_) {
      // A number or literal ends at the first byte that cannot continue it.
      done_ = space(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos;
      return;
    }
    if (c == '"')
      inString_ = true;
    else if (c == '{' || c == '[')
      depth_++;
    else if ((c == '}' || c == ']') && --depth_ == 0)
      done_ = true;
  }

  bool started_ = false;
  bool scalar_ = false;
  bool inString_ = false;
  bool escape_ = false;
  bool done_ = false;
  int64_t depth_ = 0;
};

}  // namespace

Result<Plan> Read(Reader& r) {
  std::string text;
  FirstValue first;
  char buf[1 << 16];
  for (;;) {
    Result<size_t> n = r.Read(buf, sizeof buf);
    if (!n) return Fail(n.error().Wrap("read plan"));
    if (*n == 0) break;
    text.append(buf, *n);
    if (first.Feed(std::string_view(buf, *n))) break;
  }
  return Read(text);
}

}  // namespace kirv::plan
