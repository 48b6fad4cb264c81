// What the search hands on: the default folders, the order of copies, the
// plan items of the extras, and the extras a clone must not replace.
#include <algorithm>

#include <fmt/format.h>

#include "base/path.hpp"
#include "dupes/dupes.hpp"
#include "rules/rules.hpp"

namespace kirv::dupes {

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

void SkipUnclonable(plan::Plan& p) {
  const uint32_t uid = platform::UserID();
  std::vector<plan::Item> kept;
  for (plan::Item& it : p.Items) {
    std::optional<std::string> why;
    if (!it.CloneFrom.empty())
      if (auto fi = platform::Lstat(it.Path)) why = CloneRefusal(*fi, uid);
    if (!why) {
      kept.push_back(std::move(it));
      continue;
    }
    plan::Skip s{it.Path, it.Source, plan::kNoClone, std::move(*why)};
    auto at = std::upper_bound(p.Skipped.begin(), p.Skipped.end(), s.Path,
                               [](const std::string& path, const plan::Skip& x) { return path < x.Path; });
    p.Skipped.insert(at, std::move(s));
  }
  p.Items = std::move(kept);
}

}  // namespace kirv::dupes
