// The JSON forms of journal lines and history entries.
#include <limits>

#include "base/path.hpp"
#include "base/text.hpp"
#include "runlog/detail.hpp"
#include "runlog/runlog.hpp"

namespace kirv::runlog {

json::Value ToJSON(const Event& e) {
  json::Value v = json::Value::object();
  v["time"] = timefmt::RFC3339Nano(e.Time);
  v["type"] = e.Type;
  if (!e.Item.empty()) v["item"] = e.Item;
  if (!e.From.empty()) v["from"] = e.From;
  if (!e.To.empty()) v["to"] = e.To;
  if (e.Bytes != 0) v["bytes"] = e.Bytes;
  if (!e.Reason.empty()) v["reason"] = e.Reason;
  if (!e.Command.empty()) v["command"] = e.Command;
  if (e.ExitCode) v["exit_code"] = *e.ExitCode;
  if (e.Identity) v["identity"] = plan::ToJSON(*e.Identity);
  return v;
}

json::Value ToJSON(const Summary& s) {
  json::Value v = json::Value::object();
  v["id"] = s.ID;
  v["kind"] = s.Kind;
  v["status"] = s.Status;
  v["started"] = timefmt::RFC3339Nano(s.Started);
  v["items"] = s.Items;
  v["bytes"] = s.Bytes;
  if (!s.Problem.empty()) v["problem"] = s.Problem;
  return v;
}

Status Decode(const json::Value& v, const std::string& path, Event* out) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  std::string t;
  if (KIRV_TRY(r.Optional("time", &t)) == json::Presence::kSet) out->Time = KIRV_TRY(timefmt::ParseRFC3339(t));
  KIRV_TRY(r.Optional("type", &out->Type));
  KIRV_TRY(r.Optional("item", &out->Item));
  KIRV_TRY(r.Optional("from", &out->From));
  KIRV_TRY(r.Optional("to", &out->To));
  KIRV_TRY(r.Optional("bytes", &out->Bytes));
  KIRV_TRY(r.Optional("reason", &out->Reason));
  KIRV_TRY(r.Optional("command", &out->Command));
  if (const json::Value* c = r.Find("exit_code"); c != nullptr && !c->is_null()) {
    std::string at = r.FieldPath("exit_code");
    int64_t code = 0;
    KIRV_TRY(json::Decode(*c, at, &code));
    if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
      return Fail(json::TypeError(*c, at, "int"));
    out->ExitCode = static_cast<int>(code);
  }
  if (const json::Value* id = r.Find("identity"); id != nullptr && !id->is_null()) {
    plan::Identity ident;
    // Unlike a plan file, a journal is read leniently: keys this program
    // does not know are passed over.
    KIRV_TRY(plan::Decode(*id, r.FieldPath("identity"), &ident, plan::UnknownKeys::kSkip));
    out->Identity = ident;
  }
  // A path cut at a NUL byte on its way to the system would name another
  // file than the one the line records.
  for (const auto& [key, value] : {std::pair{"from", &out->From}, std::pair{"to", &out->To}}) {
    if (!path::HasNUL(*value)) continue;
    Error e = Error::Newf("{} {} holds a NUL byte", key, text::Quote(*value));
    return Fail(out->Item.empty() ? e : e.Wrapf("item {}", text::Quote(out->Item)));
  }
  // No Done: keys written by a newer program are ignored.
  return Ok();
}

namespace detail {

std::string encodeLine(const Event& e) {
  // Nothing here can fail: times are 64-bit nanoseconds (years 1677 to
  // 2262, all of them writable in RFC 3339) and invalid UTF-8 is replaced.
  std::string line = json::Encode(ToJSON(e));
  line += '\n';
  return line;
}

}  // namespace detail
}  // namespace kirv::runlog
