// kirv doctor: the setup checks for people or as JSON, and a way to open the
// Full Disk Access pane.
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/frame.hpp"
#include "doctor/doctor.hpp"
#include "output/output.hpp"

namespace kirv::cli {

namespace {

Status runDoctor(Command& c, bool open) {
  env::Env e = KIRV_TRY(loadEnv(c));
  std::vector<doctor::Check> checks = doctor::Run(c.Ctx(), e);
  // Before anything is printed, so a failure leaves no half report.
  if (open) {
    if (Status st = doctor::OpenFullDiskAccessSettings(e); !st) return Fail(st.error().Wrap("open System Settings"));
  }

  if (wantJSON(c)) {
    json::Value list = json::Value::array();
    for (const doctor::Check& ch : checks) list.push_back(doctor::ToJSON(ch));
    return output::JSON(c.Out(), "doctor", {{"checks", list}});
  }

  Writer& out = c.Out();
  output::Style st = output::NewStyle(out, hostOf(c).Getenv);
  int failed = 0;
  for (const doctor::Check& ch : checks) {
    if (!ch.OK) ++failed;
    std::string mark = ch.OK ? st.Green("\u2713") : st.Red("\u2717");
    KIRV_TRY(out.Write(mark + " " + st.Bold(ch.Title) + "\n"));
    // Details carry paths and error texts from outside.
    KIRV_TRY(output::WrapIndent(out, "    ", text::Printable(ch.Detail)));
    if (!ch.Fix.empty()) KIRV_TRY(output::WrapIndent(out, "    ", "Fix: " + text::Printable(ch.Fix)));
  }
  std::string tally = failed == 0   ? "All checks passed."
                      : failed == 1 ? "1 check needs attention."
                                    : fmt::format("{} checks need attention.", failed);
  KIRV_TRY(out.Write("\n" + tally + "\n"));
  if (open) KIRV_TRY(out.Write("Opened System Settings.\n"));
  // The checks report problems; they never make the command fail.
  return Ok();
}

}  // namespace

std::unique_ptr<Command> newDoctorCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "doctor";
  c->ArgRule = cmdline::NoArgs();
  auto open = std::make_shared<bool>(false);
  c->Flags().Bool(open.get(), "open", "", false, "open the Full Disk Access pane in System Settings");
  c->Run = [open](Command& self, const Args&) { return runDoctor(self, *open); };
  return c;
}

}  // namespace kirv::cli
