// The planning step.
#include <algorithm>
#include <optional>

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
  return q == s || path::Below(s, q) || path::Below(q, s);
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
// The candidates are taken over and become the plan's items in place: a
// search can hand over many thousands of them.
Result<plan::Plan> build(const Context& ctx, const env::Env& e, const std::string& kind,
                         std::vector<plan::Item> candidates, inuse::Pending* pending, const protect::Checker* loaded) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::optional<protect::Checker> own;
  if (!loaded) own = KIRV_TRY(protect::Load(e));
  const protect::Checker& checker = loaded ? *loaded : *own;
  inuse::Open open;
  if (!candidates.empty()) open = KIRV_TRY(pending->Wait());
  plan::Plan p;
  p.Kind = kind;
  p.CreatedAt = e.Sys().Now();
  p.Home = e.Home;

  std::vector<plan::Item>& items = candidates;
  std::stable_sort(items.begin(), items.end(),
                   [](const plan::Item& a, const plan::Item& b) { return a.Path < b.Path; });

  // The accepted items close up at the front, in their order. Items share
  // folders: each is resolved once in this pass, and each item is judged
  // in its folder as found then.
  FoundFolders folders;
  size_t accepted = 0;
  for (plan::Item& it : items) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::optional<FoundFolder> folder = folders.Find(e, checker, it.Path);
    GatedItem g = gate(e.StateDir, checker, open, it, p.CreatedAt, folder ? &*folder : nullptr);
    // Nothing moves here: the folder found for the item is not held open.
    folders.Folders().Release();
    if (g.blocked)
      p.Skipped.push_back(std::move(g.skip));
    else if (&items[accepted++] != &it)
      items[accepted - 1] = std::move(it);
  }
  items.resize(accepted);

  std::map<std::string, std::string> kept;
  size_t numbered = 0;
  for (plan::Item& it : items) {
    if (auto cover = coveredBy(kept, it.Path)) {
      p.Skipped.push_back(skipOf(it, plan::kDuplicate, fmt::format("covered by item {} ({})", cover->id, cover->path)));
      continue;
    }
    it.ID = fmt::format("{:04d}", numbered + 1);
    it.Selected = it.Risk == rules::kSafe || it.Risk == rules::kModerate;
    if (it.Action != rules::kOfficialCommand) kept[it.Path] = it.ID;
    if (&items[numbered++] != &it) items[numbered - 1] = std::move(it);
  }
  items.resize(numbered);
  p.Items = std::move(items);
  std::stable_sort(p.Skipped.begin(), p.Skipped.end(),
                   [](const plan::Skip& a, const plan::Skip& b) { return a.Path < b.Path; });
  return p;
}

Result<plan::Plan> planWith(const Context& ctx, const env::Env& e, const std::string& kind,
                            std::vector<plan::Item> candidates, const protect::Checker* loaded) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (candidates.empty()) return build(ctx, e, kind, std::move(candidates), nullptr, loaded);
  // lsof and ps run while the protection list loads.
  inuse::Pending pending(ctx, e.Sys());
  return build(ctx, e, kind, std::move(candidates), &pending, loaded);
}

}  // namespace

std::optional<FoundFolder> FoundFolders::Find(const env::Env& e, const protect::Checker& checker,
                                              const std::string& p) {
  auto real = folders_.RealFolder(e, p);
  if (!real) return std::nullopt;
  const std::string dir = path::Dir(p);
  // What lies outside the folders above this item comes no more, in path order.
  for (auto v = verdictsIn_.begin(); v != verdictsIn_.end();)
    if (!path::Within(v->first, dir))
      v = verdictsIn_.erase(v);
    else
      ++v;
  auto v = verdictsIn_.find(dir);
  if (v == verdictsIn_.end() || v->second.real != *real)
    v = verdictsIn_.insert_or_assign(dir, Verdicts{*real, checker.InFolder(dir, *real)}).first;
  return FoundFolder{&v->second.protect, *real};
}

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates) {
  return planWith(ctx, e, kind, candidates, nullptr);
}

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        std::vector<plan::Item>&& candidates) {
  return planWith(ctx, e, kind, std::move(candidates), nullptr);
}

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, inuse::Pending& open) {
  return build(ctx, e, kind, candidates, &open, nullptr);
}

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, const protect::Checker& checker) {
  return planWith(ctx, e, kind, candidates, &checker);
}

Result<plan::Plan> Plan(const Context& ctx, const env::Env& e, const std::string& kind,
                        const std::vector<plan::Item>& candidates, inuse::Pending& open,
                        const protect::Checker& checker) {
  return build(ctx, e, kind, candidates, &open, &checker);
}

}  // namespace kirv::engine
