// What the command layer sets up once, when the program starts.
#include "cli/cli.hpp"
#include "protect/protect.hpp"

namespace kirv::cli {

void startUp() {
  // The protection list sits below the settings and the rule bundles, so it
  // cannot load them itself; the command layer hands them in.
  protect::Extra = protectExtra;
}

}  // namespace kirv::cli
