// kirv history: every run the state folder remembers, newest first.
#include <time.h>

#include "base/text.hpp"
#include "cli/frame.hpp"
#include "output/output.hpp"
#include "runlog/runlog.hpp"

namespace kirv::cli {

namespace {

// 2025-03-07 09:05 in local time.
std::string minuteText(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

Status runHistory(Command& c, const Args& args) {
  if (!args.empty()) return Fail(usageErr(Error::New("history takes no arguments")));
  env::Env e = KIRV_TRY(loadEnv(c));
  // A run that cannot be read comes back as "broken" with its problem, so
  // one damaged journal never hides the rest of the history.
  std::vector<runlog::Summary> runs = KIRV_TRY(runlog::List(e));

  Writer& w = humanOut(c);
  if (runs.empty()) {
    w.Put("No runs yet.\n");
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const runlog::Summary& s : runs)
      rows.push_back({s.ID, minuteText(s.Started), s.Kind, std::to_string(s.Items), output::Bytes(s.Bytes), s.Status});
    w.Put(output::ReportTable(output::ReportStyle(w, hostOf(c).Getenv),
                              {"Run", "Date", "Kind", "Items", "Size", "Status"}, rows, {3, 4}));
    bool first = true;
    for (const runlog::Summary& s : runs) {
      if (s.Problem.empty()) continue;
      if (first) w.Put("\n");
      first = false;
      w.Putf("Run {} could not be read: {}\n", text::Printable(s.ID), text::Printable(s.Problem));
    }
  }

  json::Value list = json::Value::array();
  for (const runlog::Summary& s : runs) list.push_back(runlog::ToJSON(s));
  return printData(c, "history", json::Value{{"runs", std::move(list)}});
}

}  // namespace

std::unique_ptr<Command> newHistoryCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "history";
  c->Run = [](Command& self, const Args& args) -> Status { return finish(self, "history", runHistory(self, args)); };
  return c;
}

}  // namespace kirv::cli
