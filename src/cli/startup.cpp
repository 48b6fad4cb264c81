// What the command layer adds to every Env it loads from the process: the
// protection list's extras from the installed rule bundle and the settings.
#include "cli/detail.hpp"
#include "jobs/jobs.hpp"

namespace kirv::cli {

Result<protect::ExtraFiles> protectExtra(const env::Env& e) { return jobs::ProtectExtra(e); }

}  // namespace kirv::cli
