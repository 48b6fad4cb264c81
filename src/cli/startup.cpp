// What the command layer adds to every Env it loads from the process: the
// protection list's extras from the installed rule bundle and the settings.
#include "cli/detail.hpp"
#include "config/config.hpp"
#include "protect/protect.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::cli {

Result<protect::ExtraFiles> protectExtra(const env::Env& e) {
  config::Config cfg = KIRV_TRY(config::Load(e));
  rulesupdate::Rules active = KIRV_TRY(rulesupdate::Active(e));
  // The built-in set carries no protection files of its own here: the
  // protection module already holds the built-in list.
  return protect::ExtraFiles{active.Protect, cfg.Whitelist};
}

}  // namespace kirv::cli
