// The environment of a run: the setup a caller hangs on the tree, and what
// the command layer adds to every Env it loads from the process (the
// protection list's extras from the installed rule bundle and the settings).
#include <any>

#include "cli/detail.hpp"
#include "jobs/jobs.hpp"

namespace kirv::cli {

Result<protect::ExtraFiles> protectExtra(const env::Env& e) { return jobs::ProtectExtra(e); }

void bindRunSetup(Command& root, const RunSetup& s) { root.Attachment = s; }

const RunSetup& runSetup(Command& c) {
  static const RunSetup defaults;
  const RunSetup* s = std::any_cast<RunSetup>(&c.Root().Attachment);
  return s ? *s : defaults;
}

Result<env::Env> loadEnv(Command& c) {
  const RunSetup& s = runSetup(c);
  env::Env e;
  if (s.LoadEnv) {
    e = KIRV_TRY(s.LoadEnv());
  } else {
    e = KIRV_TRY(env::FromOS());
    // The protection list sits below the settings and the rule bundles, so
    // it cannot load them itself; the command layer hands them in.
    e.ProtectExtra = protectExtra;
  }
  if (s.Host) e.Host = s.Host;
  return e;
}

const env::Host& hostOf(Command& c) {
  const RunSetup& s = runSetup(c);
  return s.Host ? *s.Host : env::SystemHost();
}

}  // namespace kirv::cli
