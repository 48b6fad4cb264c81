// The finders' jobs: each finder's search turned into a plan by the
// engine, and the rows of the numbered lists that scripts read.
#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "jobs/jobs.hpp"

namespace kirv::jobs {

// No refusal gives an empty vector, not one holding an empty string, so a caller can append to the
// result or print each line without testing it.
std::vector<std::string> refusedWarnings(const finders::Refusals& refused) {
  std::string line = refused.Warning();
  if (line.empty()) return {};
  return {std::move(line)};
}

// Both keys are present in every document: with nothing skipped, "skipped" is an empty array. The
// rows come in already numbered, and the skips carry no number.
json::Value foundList(json::Value rows, const plan::Plan& p) {
  json::Value skipped = json::Value::array();
  for (const plan::Skip& s : p.Skipped) skipped.push_back(plan::ToJSON(s));
  return json::Value{{"items", std::move(rows)}, {"skipped", std::move(skipped)}};
}

// Refused folders come first. The unmeasured line is added only when it holds text, so a clean
// search gives no lines at all.
std::vector<std::string> LargePlan::warnings() const {
  std::vector<std::string> lines = refusedWarnings(refused);
  if (!unmeasured.empty()) lines.push_back(unmeasured);
  return lines;
}

Result<LargePlan> planLarge(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                            const finders::LargeOptions& opts) {
  finders::LargeFound found = KIRV_TRY(finders::Large(ctx, e, roots, opts));
  std::vector<plan::Item> items;
  for (const finders::File& f : found.Files) items.push_back(f.Item);
  LargePlan lp;
  lp.plan = KIRV_TRY(engine::Plan(ctx, e, "large", items));
  // Needs the finished plan, since keepFound drops each file whose path is no plan item. If the
  // search finds A, B and C and the engine skips B, files holds A and C, still in the search's
  // order.
  lp.files = keepFound(lp.plan, found.Files, [](const finders::File& f) -> const std::string& { return f.Item.Path; });
  lp.refused = found.Refused;
  lp.unmeasured = found.UnmeasuredWarning();
  return lp;
}

// The producer holds its own copies of the environment and the roots, so it can run after the
// caller's arguments are gone. An empty folder list is replaced by the home folder here, before
// the search runs.
PlanFunc largeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  std::vector<std::string> roots = folders.empty() ? std::vector<std::string>{e.Home} : folders;
  return [e, roots](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    finders::LargeOptions opts;
    // The clock is read when the producer runs, not when it is made, so the 90 days count back
    // from the search itself.
    opts.Now = e.Sys().Now();
    // Decimal megabytes: 500 MB is 500,000,000 bytes, not 500 times 1,048,576.
    opts.MinSize = 500'000'000;
    opts.OlderThan = Duration(std::chrono::hours(24 * 90));
    opts.Type = "any";
    LargePlan lp = KIRV_TRY(planLarge(ctx, e, roots, opts));
    // A member of a local is not moved on return by itself; without the move the whole plan would
    // be copied. The file list and the warnings are dropped here, as a producer returns a plan
    // only.
    return std::move(lp.plan);
  };
}

// The number is just the position in files, starting at 1. It matches what the user sees only when
// the same list, in the same order, is used to look a number up again.
json::Value largeRows(const std::vector<finders::File>& files) {
  json::Value items = json::Value::array();
  int number = 0;
  for (const finders::File& f : files)
    items.push_back({{"number", ++number},
                     {"path", f.Item.Path},
                     {"bytes", f.Item.Bytes},
                     {"last_used", timefmt::RFC3339Nano(f.Used)},
                     {"type", f.Type},
                     {"explain", f.Item.Explain}});
  return items;
}

Result<WarnedPlan> planTrash(const Context& ctx, const env::Env& e) {
  finders::TrashFound found = KIRV_TRY(finders::Trash(ctx, e));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "trash", found.Items));
  return WarnedPlan{std::move(p), std::move(found.Warnings)};
}

// Picked folders are ignored: planTrash takes no roots. The search's warnings are lost on this
// path, since only the plan is returned.
PlanFunc trashTool(const env::Env& e, const std::vector<std::string>&, const std::string&) {
  return
      [e](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> { return KIRV_TRY(planTrash(ctx, e)).plan; };
}

Result<plan::Plan> planInstaller(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                 const finders::InstallerOptions& opts) {
  finders::InstallersFound found = KIRV_TRY(finders::Installers(ctx, e, roots, opts));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "installer", found.Items));
  // The finder's own skips never pass through the engine, so they are added to the plan
  // afterwards.
  p.Skipped.insert(p.Skipped.end(), found.Skips.begin(), found.Skips.end());
  // Merges the two runs of skips into one order by path. The sort is stable, so when both name the
  // same path the engine's skip stays ahead of the finder's.
  std::ranges::stable_sort(p.Skipped, {}, &plan::Skip::Path);
  return p;
}

PlanFunc installerTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    finders::InstallerOptions opts;
    // The age is parsed inside the producer because a failure needs a Result to travel in, and
    // making a producer returns none.
    opts.OlderThan = KIRV_TRY(finders::ParseAge("30d"));
    opts.Now = e.Sys().Now();
    return planInstaller(ctx, e, folders.empty() ? finders::installerDefaultDirs(e) : folders, opts);
  };
}

Result<BackupsPlan> planBackups(const Context& ctx, const env::Env& e) {
  std::vector<finders::Backup> found = KIRV_TRY(finders::Backups(ctx, e));
  std::vector<plan::Item> items;
  items.reserve(found.size());
  for (const finders::Backup& b : found) items.push_back(b.Item);
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "backups", items));
  // Must come before the plan is moved into the result on the next line, as keepFound reads its
  // items.
  std::vector<finders::Backup> kept = keepFound(p, found, [](const finders::Backup& b) { return b.Item.Path; });
  return BackupsPlan{std::move(p), std::move(kept)};
}

PlanFunc backupsTool(const env::Env& e, const std::vector<std::string>&, const std::string&) {
  return [e](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    return KIRV_TRY(planBackups(ctx, e)).plan;
  };
}

json::Value backupRows(const std::vector<finders::Backup>& backups) {
  json::Value rows = json::Value::array();
  for (size_t i = 0; i < backups.size(); ++i) {
    const finders::Backup& b = backups[i];
    json::Value row = {
        {"number", i + 1}, {"path", b.Item.Path}, {"bytes", b.Item.Bytes}, {"device", b.Device}, {"model", b.Model}};
    // The key is left out when the date is unknown, so readers must test for it rather than expect
    // null.
    if (b.LastBackup) row["last_backup"] = timefmt::RFC3339Nano(*b.LastBackup);
    row["newest"] = b.Newest;
    row["explain"] = b.Item.Explain;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<TidyPlan> planTidy(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots) {
  tidy::Found found = KIRV_TRY(tidy::Find(ctx, roots, e));
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "tidy", tidy::Items(found.Entries)));
  // Unlike planBackups, this keeps every finding, skipped ones too; tidyListed narrows them later.
  // The entries may be moved only now, after tidy::Items has read them for the plan.
  return TidyPlan{std::move(p), std::move(found.Entries), found.Refused};
}

PlanFunc tidyTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    return KIRV_TRY(planTidy(ctx, e, folders.empty() ? tidy::DefaultRoots(e) : folders)).plan;
  };
}

std::vector<tidy::Entry> tidyListed(const TidyPlan& planned) {
  return keepFound(planned.plan, planned.entries, [](const tidy::Entry& f) { return f.Path; });
}

json::Value tidyRows(const TidyPlan& planned, const std::vector<tidy::Entry>& listed) {
  // The views point into the plan's items, so planned must stay unchanged while the map is in use.
  // When two items share a path, emplace keeps the first explanation.
  std::map<std::string_view, std::string_view> explainOf;
  for (const plan::Item& it : planned.plan.Items) explainOf.emplace(it.Path, it.Explain);
  json::Value rows = json::Value::array();
  for (size_t i = 0; i < listed.size(); ++i) {
    const tidy::Entry& f = listed[i];
    // A path missing from the plan would get an empty explanation here instead of an error, so
    // listed should come from tidyListed on the same plan.
    rows.push_back({{"number", i + 1}, {"path", f.Path}, {"kind", f.Kind}, {"explain", explainOf[f.Path]}});
  }
  return rows;
}

json::Value toJSON(const DupeGroup& g) {
  // Serves both the kept copy and the extras. dupeGroupsOf gives the kept copy 0 bytes, so its
  // object has a path alone.
  auto file = [](const DupeFile& f) {
    json::Value v = json::Value::object();
    v["path"] = f.path;
    if (f.bytes != 0) v["bytes"] = f.bytes;
    return v;
  };
  json::Value extras = json::Value::array();
  for (const DupeFile& f : g.extras) extras.push_back(file(f));
  json::Value v = json::Value::object();
  v["keep"] = file(g.keep);
  v["extras"] = std::move(extras);
  v["bytes"] = g.bytes;
  return v;
}

std::vector<DupeGroup> dupeGroupsOf(const plan::Plan& p) {
  std::vector<DupeGroup> groups;
  // Holds indexes rather than pointers, because adding a group can reallocate the vector and move
  // the groups already in it.
  std::map<std::string, size_t> byKeep;
  for (const plan::Item& it : p.Items) {
    if (!it.KeepCopy) continue;
    // Offers the index the next new group would get; a kept path seen before retains its old one.
    // With kept copies /a, /b, /a, the indexes are 0, 1 and 0 again.
    auto [at, added] = byKeep.try_emplace(it.KeepCopy->Path, groups.size());
    if (added) groups.push_back(DupeGroup{DupeFile{it.KeepCopy->Path, 0}, {}, 0});
    DupeGroup& g = groups[at->second];
    g.extras.push_back(DupeFile{it.Path, it.Bytes});
    g.bytes += it.Bytes;
  }
  // Sorting makes the indexes in byKeep stale, so it waits until all items are placed. Extras of 5
  // and 7 bytes put their group, at 12, ahead of one with 10. Equal totals fall back to the kept
  // path, which is unique per group, so the order is the same on each run.
  std::sort(groups.begin(), groups.end(), [](const DupeGroup& a, const DupeGroup& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.keep.path < b.keep.path;
  });
  for (DupeGroup& g : groups)
    std::sort(g.extras.begin(), g.extras.end(), [](const DupeFile& a, const DupeFile& b) { return a.path < b.path; });
  return groups;
}

std::string noClonesNote(const std::vector<std::string>& volumes) {
  return fmt::format("Kirv cannot make clones on {} ({}), so no copy was replaced.",
                     volumes.size() == 1 ? "this volume" : "these volumes", fmt::join(volumes, ", "));
}

Result<plan::Plan> planDupes(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                             const dupes::Options& opts, dupes::CloneVolumes* clones, finders::Refusals* refused) {
  // A null clones pointer means a plain plan: no item gets a clone source, and the volumes are not
  // consulted.
  const bool clone = clones != nullptr;
  std::vector<plan::Item> items;
  {
    dupes::Found found = KIRV_TRY(dupes::Find(ctx, e, roots, opts));
    // Has to happen inside this block, since found is destroyed at its end. The refusals therefore
    // reach the caller even when the planning below fails.
    if (refused) refused->Add(found.Refused);
    items = dupes::Items(found.Groups);
  }
  // The groups are gone by now: a search may find many thousands of extras.
  plan::Plan p = KIRV_TRY(engine::Plan(ctx, e, "dupes", std::move(items)));
  for (plan::Item& it : p.Items) {
    // Overrides whatever the engine selected, whatever the item's risk.
    it.Selected = true;
    if (clone && it.KeepCopy) {
      it.CloneFrom = it.KeepCopy->Path;
      it.Explain = fmt::format(
          "Same content as {}. It is replaced by an APFS clone of that file, and this copy goes to quarantine.",
          it.CloneFrom);
    }
  }
  // An extra on a volume without clones is not replaced, and neither is one
  // with other hard links, or of another user: a clone would free nothing,
  // or change its owner.
  if (clone) dupes::SkipUnclonable(p, *clones);
  return p;
}

PlanFunc dupesTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app) {
  (void)app;
  return [e, folders](const Context& ctx, const walk::Progress& progress) -> Result<plan::Plan> {
    std::vector<std::string> roots = folders.empty() ? dupes::DefaultRoots(e) : folders;
    dupes::Options opts;
    opts.MinSize = 1'000'000;  // 1MB
    opts.Keep = std::string(dupes::Oldest);
    // Hands the caller's progress on to the search; the other producers in these jobs ignore
    // theirs.
    opts.Scan = progress;
    return planDupes(ctx, e, roots, opts, nullptr);
  };
}

json::Value toJSON(const SimilarList& l) {
  json::Value groups = json::Value::array();
  for (const SimilarGroup& g : l.groups) {
    json::Value keep = json::Value::object();
    keep["path"] = g.keep.path;
    keep["pixels"] = g.keep.pixels;
    json::Value extras = json::Value::array();
    for (const SimilarExtra& x : g.extras) {
      json::Value v = json::Value::object();
      v["number"] = x.number;
      v["path"] = x.path;
      v["bytes"] = x.bytes;
      v["difference"] = x.difference;
      v["explain"] = x.explain;
      extras.push_back(std::move(v));
    }
    json::Value v = json::Value::object();
    v["keep"] = std::move(keep);
    v["extras"] = std::move(extras);
    v["bytes"] = g.bytes;
    groups.push_back(std::move(v));
  }
  json::Value skipped = json::Value::array();
  for (const plan::Skip& s : l.skipped) skipped.push_back(plan::ToJSON(s));
  json::Value v = json::Value::object();
  v["groups"] = std::move(groups);
  v["skipped"] = std::move(skipped);
  v["images"] = l.images;
  v["unreadable"] = l.unreadable;
  return v;
}

Result<SimilarPlanned> planSimilar(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                   const similar::Options& opts) {
  SimilarPlanned out;
  out.found = KIRV_TRY(similar::Find(ctx, e, roots, opts));
  out.plan = KIRV_TRY(engine::Plan(ctx, e, "similar", similar::Items(out.found.Groups)));
  // Clears the engine's own selection, so nothing goes ahead until the user picks it.
  for (plan::Item& it : out.plan.Items) it.Selected = false;
  return out;
}

// Numbers run on across groups and do not restart in each. The list is built from the search's
// groups, with the plan deciding which extras remain.
SimilarList listSimilar(const plan::Plan& p, const similar::Found& found, std::vector<std::string>* paths) {
  std::map<std::string, std::string> explain;
  for (const plan::Item& it : p.Items) explain[it.Path] = it.Explain;
  SimilarList l;
  l.skipped = p.Skipped;
  l.images = found.Images;
  l.unreadable = found.Unreadable;
  int number = 0;
  for (const similar::Group& g : found.Groups) {
    SimilarGroup sg;
    sg.keep = SimilarKeep{g.Keep.Path, g.Keep.Pixels};
    for (const similar::Photo& x : g.Extras) {
      auto at = explain.find(x.Path);
      // An extra the engine skipped uses up no number and adds no bytes: of x, y and z with y
      // skipped, x is 1 and z is 2.
      if (at == explain.end()) continue;
      sg.extras.push_back(SimilarExtra{++number, x.Path, x.Bytes, g.Distance(x), at->second});
      sg.bytes += x.Bytes;
      // Appended in step with the numbers, so if the caller passes an empty vector, number n is at
      // index n - 1.
      if (paths) paths->push_back(x.Path);
    }
    // A group whose extras were all skipped is left out, though the image counts still cover the
    // whole search.
    if (!sg.extras.empty()) l.groups.push_back(std::move(sg));
  }
  return l;
}

PlanFunc similarTool(const env::Env& e, const std::vector<std::string>& folders, const std::string& app) {
  (void)app;
  return [e, folders](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    std::vector<std::string> roots = folders.empty() ? similar::DefaultRoots(e) : folders;
    similar::Options opts;
    opts.Threshold = similar::DefaultThreshold;
    SimilarPlanned planned = KIRV_TRY(planSimilar(ctx, e, roots, opts));
    return std::move(planned.plan);
  };
}

}  // namespace kirv::jobs
