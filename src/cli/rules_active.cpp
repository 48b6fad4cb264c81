// How commands get the rules in use: the installed bundle when it is valid
// and newer, else the built-in rules.
#include "cli/applypath.hpp"

namespace kirv::cli {

Result<rulesupdate::Rules> activeRules(Command& c, const env::Env& e) {
  rulesupdate::Rules r = KIRV_TRY(rulesupdate::Active(e));
  // A refused bundle never stops a command, but the user must hear that the
  // update they installed is not the one in use.
  if (!r.Warning.empty()) c.ErrOut().Put("kirv: warning: " + r.Warning + "\n");
  return r;
}

Result<std::vector<rules::Rule>> loadCleaners(Command& c, const env::Env& e) {
  rulesupdate::Rules r = KIRV_TRY(activeRules(c, e));
  return rules::Load(r.Cleaners);
}

}  // namespace kirv::cli
