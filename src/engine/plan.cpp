// The planning step.
#include <algorithm>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "engine/detail.hpp"
#include "engine/engine.hpp"

namespace kirv::engine {

plan::Skip skipOf(const plan::Item& it, plan::SkipReason reason, std::string detail) {
  return plan::Skip{it.Path, it.Source, std::move(reason), std::move(detail)};
}

bool overlapsState(const std::string& stateDir, const std::string& p) {
  std::string s = text::NameKey(path::Clean(stateDir));
  std::string q = text::NameKey(path::Clean(p));
  auto inside = [](const std::string& child, const std::string& parent) {
    if (parent == "/") return child.size() > 1 && child[0] == '/';
    return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
  };
  return q == s || inside(q, s) || inside(s, q);
}

std::optional<CoveringItem> coveredBy(const std::map<std::string, std::string>& kept, const std::string& p) {
  std::string cur = p;
  for (;;) {
    if (auto it = kept.find(cur); it != kept.end()) return CoveringItem{it->first, it->second};
    std::string parent = path::Dir(cur);
    if (parent == cur) return std::nullopt;
    cur = std::move(parent);
  }
}

GatedItem gate(const std::string& stateDir, const protect::Checker& checker, const inuse::Open& open,
               const plan::Item& it, Time t, const FoundFolder* folder) {
  // A name that is not valid UTF-8 cannot be written to a plan or a journal
  // without changing it, and an item whose recorded path differs from the
  // real one could never be put back.
  if (!text::ValidUTF8(it.Path))
    return {true, skipOf(it, plan::kInvalidName, "the name is not valid UTF-8, so Kirv cannot record it safely")};
  if (overlapsState(stateDir, it.Path)) return {true, skipOf(it, plan::kProtected, "protected:kirv-state")};
  protect::Verdict v = folder != nullptr ? folder->protect->CheckSource(path::Base(it.Path), it.Source)
                                         : checker.CheckSource(it.Path, it.Source);
  if (v.Blocked) {
    plan::SkipReason reason = v.By == protect::Blocker::kWhitelist ? plan::kWhitelisted : plan::kProtected;
    return {true, skipOf(it, reason, v.Reason)};
  }
  inuse::Verdict busy =
      folder != nullptr ? open.CheckResolved(path::Join({folder->real, path::Base(it.Path)})) : open.Check(it.Path);
  if (busy.busy) return {true, skipOf(it, plan::kInUse, busy.reason)};
  if (inuse::Verdict held = open.CheckConditions(it.Path, it.ProtectIf, t); held.busy)
    return {true, skipOf(it, plan::kInUse, held.reason)};
  return {};
}

namespace {

// The planning itself. pending is null only when there are no candidates:
// with nothing to check, the picture of open files is not needed, so an
// empty search neither runs lsof nor waits for it.
Result<plan::Plan> build(const Context& ctx, const env::Env& e, const std::string& kind,
                         const std::vector<plan::Item>& candidates, inuse::Pending* pending) {
  if (auto err = ctx.Err()) return Fail(*err);
  protect::Checker checker = KIRV_TRY(protect::Load(e));
  inuse::Open open;
  if (!candidates.empty()) open = KIRV_TRY(pending->Wait());
  plan::Plan p;
  p.Kind = kind;
  p.CreatedAt = e.Sys().Now();
  p.Home = e.Home;

  std::vector<plan::Item> sorted = candidates;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const plan::Item& a, const plan::Item& b) { return a.Path < b.Path; });

  std::vector<plan::Item> accepted;
  for (plan::Item& it : sorted) {
    if (auto err = ctx.Err()) return Fail(*err);
    GatedItem g = gate(e.StateDir, checker, open, it, p.CreatedAt);
    if (g.blocked)
      p.Skipped.push_back(std::move(g.skip));
    else
      accepted.push_back(std::move(it));
  }

  std::map<std::string, std::string> kept;
  for (plan::Item& it : accepted) {
    if (auto cover = coveredBy(kept, it.Path)) {
      p.Skipped.push_back(skipOf(it, plan::kDuplicate, fmt::format("covered by item {} ({})", cover->id, cover->path)));
      continue;
    }
    it.ID = fmt::format("{:04d}", p.Items.size() + 1);
    it.Selected = it.Risk == rules::kSafe || it.Risk == rules::kModerate;
    if (it.Action != rules::kOfficialCommand) kept[it.Path] = it.ID;
    p.Items.push_back(std::move(it));
  }
  std::stable_sort(p.Skipped.begin(), p.Skipped.end(),
                   [](const plan::Skip& a, const plan::Skip& b) { return a.Path < b.Path; });
  return p;
}

}  // namespace

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (candidates.empty()) return build(ctx, e, kind, candidates, nullptr);
  // lsof and ps run while the protection list loads.
  inuse::Pending pending(ctx, e.Sys());
  return build(ctx, e, kind, candidates, &pending);
}

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, inuse::Pending& open) {
  return build(ctx, e, kind, candidates, &open);
}

}  // namespace kirv::engine
