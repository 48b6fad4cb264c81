// The purge job: build folders and stale linked worktrees below project
// folders, planned as "purge".
#include <sys/stat.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "jobs/jobs.hpp"
#include "purge/purge.hpp"

namespace kirv::jobs {

Result<plan::Plan> planPurge(const Context& ctx, const std::vector<std::string>& roots, std::string_view maxRisk,
                             const env::Env& e, const purge::Options& opts) {
  std::vector<plan::Item> items = KIRV_TRY(purge::Find(ctx, e, roots, opts));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "purge", items));
  selectItems(p, maxRisk, {}, {}, {});
  return p;
}

Result<std::vector<std::string>> purgeDefaultDirs(const env::Env& e) {
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::vector<std::string> out;
  if (!cfg.PurgeRoots.empty()) {
    for (const std::string& r : cfg.PurgeRoots) out.push_back(e.Expand(r));
    return out;
  }
  for (std::string_view name : {"Developer", "Projects", "code", "src", "dev", "work", "GitHub", "repos"}) {
    std::string dir = path::Join({e.Home, name});
    auto c = path::CStr(dir);
    struct stat st;
    if (c && ::stat(*c, &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(dir));
  }
  if (out.empty()) out.push_back(e.Home);
  return out;
}

// The search's options from the settings and the active types; the age is
// the settings' until a flag replaces it.
purge::Options purgeOptions(const env::Env& e, const config::Config& cfg, const rulesupdate::Rules& active) {
  purge::Options opts;
  opts.Now = e.Sys().Now();
  opts.OlderThan = cfg.PurgeOlderThan;
  opts.Types = active.Purge;
  return opts;
}

PlanFunc purgeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    config::Config cfg = KIRV_TRY(config::Load(e));
    // The menu has no flags: the settings' profile sets the risk.
    rules::Risk risk = config::ProfileRisk(cfg.Profile);
    if (!risk.Known())
      return Fail(
          Error::Newf("--profile must be conservative, standard or aggressive, not {}", text::Quote(cfg.Profile)));
    std::string maxRisk(risk.Text());
    rulesupdate::Rules active = KIRV_TRY(rulesupdate::Active(e));
    std::vector<std::string> roots = folders;
    if (roots.empty()) roots = KIRV_TRY(purgeDefaultDirs(e));
    return planPurge(ctx, roots, maxRisk, e, purgeOptions(e, cfg, active));
  };
}

}  // namespace kirv::jobs
