// How commands get the rules in use: the installed bundle when it is valid
// and newer, else the built-in rules.
#include "cli/applypath.hpp"

namespace kirv::cli {

Result<rulesupdate::Rules> activeRules(Command& c, const jobs::Session& s) {
  rulesupdate::Rules r = KIRV_TRY(s.Rules());
  // A refused bundle never stops a command, but the user must hear that the
  // update they installed is not the one in use.
  if (!r.Warning.empty()) c.ErrOut().Put("kirv: warning: " + r.Warning + "\n");
  return r;
}

Result<std::vector<rules::Rule>> loadCleaners(Command& c, const jobs::Session& s) {
  KIRV_TRY(activeRules(c, s));
  return s.Cleaners();
}

Result<jobs::Session> loadSession(Command& c) { return jobs::Session(KIRV_TRY(loadEnv(c))); }

}  // namespace kirv::cli
