// The tools a run offers: the rows of the jobs' tool table whose finder is
// part of this build, unless the run's setup offers others.
#include "cli/applypath.hpp"
#include "cli/detail.hpp"

namespace kirv::cli {

std::vector<Tool> toolRows(Command& c) {
  if (const RunSetup& s = runSetup(c); s.Tools) return s.Tools();
  std::vector<Tool> out;
  for (const Tool& t : tools)
    if (t.plan) out.push_back(t);
  return out;
}

std::optional<Tool> toolByID(Command& c, std::string_view id) {
  for (Tool& t : toolRows(c))
    if (t.id == id) return std::move(t);
  return std::nullopt;
}

}  // namespace kirv::cli
