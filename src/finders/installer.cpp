// Old installers: disk images and packages that can be downloaded again.
//
// Only the files directly inside each folder count: a .pkg inside a project
// is a build result, not a download.
#include <algorithm>
#include <array>

#include "base/path.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"

namespace kirv::finders {

namespace {

constexpr std::array<std::string_view, 5> installerTypes = {"dmg", "pkg", "mpkg", "iso", "xip"};

// What is attached right now, asked for at most once per search and only
// when an image is in view: hdiutil is slow and may be missing.
class AttachedImages {
 public:
  AttachedImages(const Context& ctx, const env::Host& host) : ctx_(ctx), host_(host) {}

  Result<bool> holds(const platform::FileInfo& file) {
    if (!images_) {
      auto paths = MountedImages(ctx_, host_);
      if (!paths) return Fail(paths.error().Wrap("cannot tell which disk images are mounted, so no image is offered"));
      images_.emplace();
      for (const std::string& p : *paths)
        if (auto info = platform::Stat(p)) images_->push_back(*info);
    }
    return isMounted(file, *images_);
  }

 private:
  const Context& ctx_;
  const env::Host& host_;
  std::optional<std::vector<platform::FileInfo>> images_;
};

}  // namespace

bool isMounted(const platform::FileInfo& file, const std::vector<platform::FileInfo>& images) {
  return std::ranges::any_of(images,
                             [&](const platform::FileInfo& i) { return i.Dev == file.Dev && i.Ino == file.Ino; });
}

std::vector<std::string> installerDefaultDirs(const env::Env& e) {
  return {path::Join({e.Home, "Downloads"}), path::Join({e.Home, "Desktop"})};
}

Result<InstallersFound> Installers(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                                   const InstallerOptions& opts) {
  const std::string home = path::Clean(e.Home);
  const SkipRule noFolders = [](const std::string&) { return true; };
  AttachedImages attached(ctx, e.Sys());
  InstallersFound found;
  // Kept aside rather than returned through the walk, which would take a
  // refused hdiutil for a refused folder.
  std::optional<Error> failed;
  auto visit = [&](const std::string& p, const platform::FileInfo& info) -> Status {
    const std::string type = detail::typeOf(p);
    if (std::ranges::find(installerTypes, type) == installerTypes.end()) return Ok();
    const Time modified = FromUnixNano(info.MtimeNs);
    if (opts.Now - modified < opts.OlderThan) return Ok();
    if (type == "dmg" || type == "iso") {
      Result<bool> mounted = attached.holds(info);
      if (!mounted) failed = mounted.error();
      if (failed) return Fail(*failed);
      if (*mounted) {
        found.Skips.push_back({p, "installer", plan::kInUse, "mounted disk image"});
        return Ok();
      }
    }
    auto item = newItem(
        ctx, "installer", p, rules::kModerate, true,
        fmt::format("Installer last changed on {}. You can download it again, so it is selected.", day(modified)));
    if (!item) failed = item.error();
    if (failed) return Fail(*failed);
    if (*item) found.Items.push_back(std::move(**item));
    return Ok();
  };
  for (const std::string& given : roots) {
    const std::string root = KIRV_TRY(path::Abs(given));
    auto walked = walkFiles(ctx, home, root, noFolders, visit);
    if (failed) return Fail(*failed);
    if (!walked) return Fail(walked.error());
  }
  std::ranges::sort(found.Items, [](const plan::Item& a, const plan::Item& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Path < b.Path;
  });
  return found;
}

}  // namespace kirv::finders
