/*
 * Supplies both ends of the search: the folders and file types it starts from, and the plan items
 * its groups end as. In between, the image tool's wrapper adds the arguments to a failure's
 * message. A kept photo never becomes an item for its own group; its path and identity go along
 * with each extra.
 */
#include "similar/similar.hpp"

#include <fmt/ranges.h>

#include "base/path.hpp"
#include "platform/platform.hpp"
#include "platform/sips.hpp"
#include "similar/detail.hpp"

namespace kirv::similar {

int MaxImages = 5000;

// Entries need the leading dot and lower case, or the walk's lookup would miss them.
const std::vector<std::string_view> imageTypes = {".jpg", ".jpeg", ".png",  ".heic", ".heif",
                                                  ".gif", ".tif",  ".tiff", ".webp"};

Result<std::string> Sips(const Context& ctx, const std::vector<std::string>& args) {
  auto out = platform::Sips(ctx, args);
  if (!out) return Fail(out.error().Wrapf("sips {}", fmt::join(args, " ")));
  return out;
}

std::vector<std::string> DefaultRoots(const env::Env& e) {
  std::vector<std::string> roots;
  for (const char* name : {"Pictures", "Downloads", "Desktop"}) {
    std::string dir = path::Join({e.Home, name});
    // A folder that is missing or cannot be read is left out without an error.
    auto info = platform::Lstat(dir);
    if (info && info->IsDir()) roots.push_back(dir);
  }
  return roots;
}

std::vector<plan::Item> Items(const std::vector<Group>& groups) {
  std::vector<plan::Item> items;
  for (const auto& g : groups)
    for (const auto& p : g.Extras)
      items.push_back(plan::ExtraCopy(
          "similar", p.Path, p.Bytes, p.Identity, {g.Keep.Path, g.Keep.Identity},
          fmt::format("Looks like {} (difference {}/{}). Check before moving: similar is not identical.", g.Keep.Path,
                      g.Distance(p), hashBits)));
  return items;
}

}  // namespace kirv::similar
