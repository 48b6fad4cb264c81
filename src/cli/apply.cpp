// kirv apply: a plan saved earlier, applied as it is (no new scan, no new
// selection) through the same path as every cleaning command.
#include "base/text.hpp"
#include "cli/applypath.hpp"
#include "platform/fsops.hpp"

namespace kirv::cli {

namespace {

Result<plan::Plan> readPlan(Command& c, std::string_view name) {
  Result<plan::Plan> got = plan::Plan{};
  if (name == "-") {
    got = plan::Read(c.In());
  } else {
    std::string file(name);
    OwnedFd fd = KIRV_TRY(platform::OpenFile(file));
    FileReader r(fd.get(), file);
    got = plan::Read(r);
  }
  // An error from reading the plan gets the name the user gave, "-" for stdin; a failure to open
  // the file has already returned above.
  if (!got) return Fail(got.error().Wrap(name));
  return got;
}

Status runApply(Command& c, const Args& args, CleanupFlags flags) {
  if (args.size() != 1) return Fail(usageErr(Error::New("apply takes one argument: PLAN.json, or - for stdin")));
  KIRV_TRY(flags.check(c));
  const std::string& file = args[0];
  // Tested before readPlan, so the refusal comes without waiting for or using up stdin.
  if (file == "-" && !flags.yes)
    return Fail(usageErr(Error::New("the plan comes from stdin, so there is nobody to ask; add --yes")));
  plan::Plan p = KIRV_TRY(readPlan(c, file));
  env::Env e = KIRV_TRY(loadEnv(c));
  // Stops before runPlan, so a plan for another home folder is neither shown nor applied.
  if (p.Home != e.Home)
    return Fail(
        Error::Newf("{} was made for the home folder {}, not {}; Kirv will not apply it", file, p.Home, e.Home));
  return runPlan(c, "apply", e, p, std::move(flags));
}

}  // namespace

std::unique_ptr<Command> newApplyCmd() {
  // Shared with the Run function below, which is called after this function has returned and needs
  // the parsed values.
  auto flags = std::make_shared<CleanupFlags>();
  flags->selectedOnly = true;
  auto c = std::make_unique<Command>();
  c->Use = "apply PLAN.json";
  c->Short = "Apply a saved plan; only the items in it are touched";
  // The number of arguments is checked in runApply, which words the error itself.
  c->ArgRule = cmdline::ArbitraryArgs();
  flags->addApplyFlags(*c);
  flags->addRunCommandsFlag(*c);
  // runApply takes the flags by value and moves them on, so the shared ones stay whole.
  c->Run = [flags](Command& self, const Args& args) -> Status {
    return finish(self, "apply", runApply(self, args, *flags));
  };
  return c;
}

}  // namespace kirv::cli
