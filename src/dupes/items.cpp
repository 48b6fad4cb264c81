// What the search hands on: the default folders, the order of copies, the
// plan items of the extras, and the extras a clone must not replace.
#include <algorithm>

#include <fmt/format.h>

#include "base/path.hpp"
#include "dupes/dupes.hpp"
#include "rules/rules.hpp"

namespace kirv::dupes {

// Feeds the duplicate search and turns its results into plan entries. DefaultRoots offers folders
// to search, sortCopies decides which copy of a group leads, and Items makes one plan item per
// extra copy, tied to the path and identity of the kept one. For plans that replace extras by
// clones, CloneVolumes remembers one answer per device, and SkipUnclonable uses it together with
// CloneRefusal to move unsuitable items into the skipped list.
std::vector<std::string> DefaultRoots(const env::Env& e) {
  std::vector<std::string> roots;
  for (const char* name : {"Downloads", "Desktop", "Documents", "Pictures", "Movies", "Music"}) {
    std::string p = path::Join({e.Home, name});
    if (auto fi = platform::Lstat(p); fi && fi->IsDir()) roots.push_back(std::move(p));
  }
  return roots;
}

void sortCopies(std::vector<File>& files, std::string_view keep) {
  auto byPath = [](const File& a, const File& b) {
    // Length decides before bytes do: "/a/z" (4) precedes "/a/bb" (5), although "bb" sorts before
    // "z". As paths differ within a group, the order is total and does not depend on std::sort
    // being stable.
    if (a.Path.size() != b.Path.size()) return a.Path.size() < b.Path.size();
    return a.Path < b.Path;
  };
  if (keep == ShortestPath) {
    std::sort(files.begin(), files.end(), byPath);
  } else if (keep == Newest) {
    std::sort(files.begin(), files.end(), [&](const File& a, const File& b) {
      if (a.born != b.born) return a.born > b.born;
      return byPath(a, b);
    });
  } else {
    std::sort(files.begin(), files.end(), [&](const File& a, const File& b) {
      if (a.born != b.born) return a.born < b.born;
      return byPath(a, b);
    });
  }
}

int64_t extraBytes(const Group& g) {
  int64_t sum = 0;
  for (const File& f : g.Extras) sum += f.Bytes;
  return sum;
}

std::vector<plan::Item> Items(const std::vector<Group>& groups) {
  std::vector<plan::Item> items;
  size_t n = 0;
  for (const Group& g : groups) n += g.Extras.size();
  items.reserve(n);
  for (const Group& g : groups) {
    for (const File& f : g.Extras)
      items.push_back(plan::ExtraCopy("dupes", f.Path, f.Bytes, f.Identity, {g.Keep.Path, g.Keep.Identity},
                                      fmt::format("Same content as {}. The copy listed first stays.", g.Keep.Path)));
  }
  return items;
}

std::optional<std::string> CloneRefusal(const platform::FileInfo& fi, uint32_t uid) {
  if (fi.Nlink > 1) return "it has other hard links, so a clone in its place would free nothing";
  if (fi.Uid != uid) return "it belongs to another user, and a clone in its place would be yours";
  return std::nullopt;
}

CloneVolumes::CloneVolumes(const env::Env& e, const std::vector<std::string>& roots) : held_(e.Host), host_(&e.Sys()) {
  for (const std::string& root : roots) {
    auto abs = path::Abs(root);
    if (!abs) continue;
    auto fi = platform::Lstat(*abs);
    if (!fi || !fi->IsDir()) continue;
    // Set before the volume is asked, because None needs to tell "no usable root" from "no volume
    // with clones": all_of over an empty list is true.
    anyRoot_ = true;
    if (Can(fi->Dev, *abs)) continue;
    auto mount = host_->MountOf(*abs);
    // Without a mount point the root's own path is shown. Two roots on one volume give the same
    // mount point, which the find below adds once.
    std::string shown = mount ? *mount : *abs;
    if (std::find(without_.begin(), without_.end(), shown) == without_.end()) without_.push_back(std::move(shown));
  }
}

bool CloneVolumes::None() const {
  return anyRoot_ && std::all_of(devices_.begin(), devices_.end(), [](const auto& d) { return !d.second; });
}

bool CloneVolumes::Can(uint64_t dev, const std::string& path) {
  for (const auto& [d, can] : devices_)
    if (d == dev) return can;
  auto asked = host_->MakesClones ? host_->MakesClones(path) : Result<bool>(true);
  // A failed query is stored as true as well, so that device is not asked again.
  const bool can = !asked || *asked;
  devices_.emplace_back(dev, can);
  return can;
}

void SkipUnclonable(plan::Plan& p, CloneVolumes& volumes) {
  const uint32_t uid = platform::UserID();
  std::vector<plan::Item> kept;
  for (plan::Item& it : p.Items) {
    std::optional<std::string> why;
    // Uses the device recorded in the item's identity, whereas CloneRefusal judges a fresh Lstat.
    if (!it.CloneFrom.empty() && !volumes.Can(it.Identity.Dev, path::Dir(it.Path)))
      why = std::string(NoCloneVolume);
    else if (!it.CloneFrom.empty())
      if (auto fi = platform::Lstat(it.Path)) why = CloneRefusal(*fi, uid);
    if (!why) {
      kept.push_back(std::move(it));
      continue;
    }
    plan::Skip s{it.Path, it.Source, plan::kNoClone, std::move(*why)};
    // The binary search needs Skipped to be sorted by path already; a skip with an equal path goes
    // after the existing ones.
    auto at = std::upper_bound(p.Skipped.begin(), p.Skipped.end(), s.Path,
                               [](const std::string& path, const plan::Skip& x) { return path < x.Path; });
    p.Skipped.insert(at, std::move(s));
  }
  p.Items = std::move(kept);
}

}  // namespace kirv::dupes
