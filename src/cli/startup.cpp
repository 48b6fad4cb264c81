// What the command layer sets up once, when the program starts: the
// protection list's hook for the installed rule bundle and the settings.
#include "cli/detail.hpp"
#include "config/config.hpp"
#include "protect/protect.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::cli {

void startUp() {
  // The protection list sits below the settings and the rule bundles, so it
  // cannot load them itself; the command layer hands them in.
  protect::Extra = protectExtra;
}

Result<protect::ExtraFiles> protectExtra(const env::Env& e) {
  config::Config cfg = KIRV_TRY(config::Load(e));
  rulesupdate::Rules active = KIRV_TRY(rulesupdate::Active(e));
  // The built-in set carries no protection files of its own here: the
  // protection module already holds the built-in list.
  return protect::ExtraFiles{active.Protect, cfg.Whitelist};
}

}  // namespace kirv::cli
