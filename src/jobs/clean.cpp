// clean's search: the cleanup rules scanned, planned and selected.
#include <mutex>
#include <optional>

#include "engine/engine.hpp"
#include "inuse/inuse.hpp"
#include "jobs/jobs.hpp"
#include "scan/scan.hpp"

namespace kirv::jobs {

namespace {

bool matches(const plan::Item& it, const std::vector<std::string>& names,
             const std::map<std::string, std::string>& categoryOf) {
  std::string category;
  if (auto at = categoryOf.find(it.Source); at != categoryOf.end()) category = at->second;
  for (const std::string& n : names)
    if (n == it.Source || (!category.empty() && n == category)) return true;
  return false;
}

}  // namespace

void selectItems(plan::Plan& p, std::string_view maxRisk, const std::vector<std::string>& only,
                 const std::vector<std::string>& exclude, const std::map<std::string, std::string>& categoryOf) {
  int highest = rules::RiskRank(rules::Risk::Parse(maxRisk));
  for (plan::Item& it : p.Items) {
    bool sel = rules::RiskRank(it.Risk) <= highest && rules::RiskRank(it.Risk) < 3;
    if (sel && !only.empty()) sel = matches(it, only, categoryOf);
    if (sel) sel = !matches(it, exclude, categoryOf);
    it.Selected = sel;
  }
}

std::map<std::string, std::string> categoriesOf(const std::vector<rules::Rule>& cleaners) {
  std::map<std::string, std::string> out;
  for (const rules::Rule& r : cleaners) out[r.ID] = r.Category;
  return out;
}

Result<plan::Plan> ScanClean(const Context& ctx, const Session& s, const walk::Progress& progress, bool openEarly) {
  const env::Env& e = s.Env();
  std::vector<rules::Rule> cleaners = KIRV_TRY(s.Cleaners());
  if (!openEarly) {
    std::vector<plan::Item> items = KIRV_TRY(scan::Scan(ctx, e, cleaners, progress));
    std::shared_ptr<const protect::Checker> checker = KIRV_TRY(s.Protection());
    return engine::Plan(ctx, e, "clean", items, *checker);
  }
  // The picture starts with the first match the scan measures, so that a
  // home with nothing to clean runs no lsof at all. The scan's walks report
  // from their own threads; only a walk of a match reports a path, its
  // final total has none.
  std::optional<inuse::Pending> open;
  std::once_flag opened;
  auto openFiles = [&] { std::call_once(opened, [&] { open.emplace(ctx, e.Sys()); }); };
  std::vector<plan::Item> items = KIRV_TRY(scan::Scan(ctx, e, cleaners, [&](const walk::Event& ev) {
    if (!ev.Path.empty()) openFiles();
    if (progress) progress(ev);
  }));
  if (!items.empty()) openFiles();
  std::shared_ptr<const protect::Checker> checker = KIRV_TRY(s.Protection());
  return open ? engine::Plan(ctx, e, "clean", items, *open, *checker) : engine::Plan(ctx, e, "clean", items, *checker);
}

Result<plan::Plan> PlanClean(const Context& ctx, const Session& s, const CleanSelection& sel,
                             const walk::Progress& progress) {
  plan::Plan p = KIRV_TRY(ScanClean(ctx, s, progress));
  std::vector<rules::Rule> cleaners = KIRV_TRY(s.Cleaners());
  selectItems(p, sel.MaxRisk, sel.Only, sel.Exclude, categoriesOf(cleaners));
  return p;
}

}  // namespace kirv::jobs
