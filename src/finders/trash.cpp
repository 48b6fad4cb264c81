// The Trash: everything in it, hidden files too, moved to quarantine so that
// undo can still bring it back.
//
// A Trash folder on a volume comes from wherever the volume has been: a
// stick whose .Trashes/501 leads into ~/Documents must not make the user's
// documents "Trash". So each Trash folder is opened one step at a time
// without following links, a volume's must belong to the user, and each
// item must still be the entry listed through that folder.
#include <cerrno>

#include "base/io.hpp"
#include "base/path.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "output/output.hpp"

namespace kirv::finders {

namespace {

constexpr std::string_view trashExplain =
    "You already put this in the Trash. Kirv moves it to quarantine, so undo can bring it back for 7 days.";

// One Trash folder to list and how it is reached.
struct TrashFolder {
  std::string path;
  // A volume's folder under the host's VolumesDir, or "" for the home folder's .Trash.
  std::string volume;
};

class TrashLister {
 public:
  TrashLister(const Context& ctx, std::string home) : ctx_(ctx), home_(std::move(home)) {}

  Status list(const TrashFolder& t, int volumes) {
    std::optional<OwnedFd> opened =
        KIRV_TRY(t.volume.empty() ? openHome(t.path) : openOnVolume(volumes, t.volume, t.path));
    if (!opened) return Ok();
    auto entries = detail::listFolder(opened->get());
    if (!entries) return Fail(readError(home_, t.path, entries.error().Wrapf("read {}", t.path)));
    for (const detail::ListedEntry& entry : *entries) {
      const std::string p = t.path + "/" + entry.name;
      auto item = KIRV_TRY(newItem(ctx_, "trash", p, rules::kModerate, false, std::string(trashExplain)));
      if (!item) continue;  // gone since the listing
      // The path must still lead to the entry listed through the checked
      // folder; a link swapped in on the way makes it another file.
      auto now = platform::LstatAt(opened->get(), entry.name.c_str());
      if (!now || now->Dev != item->Identity.Dev || now->Ino != item->Identity.Ino) continue;
      found.Items.push_back(std::move(*item));
    }
    return Ok();
  }

  TrashFound found;

 private:
  Result<std::optional<OwnedFd>> openHome(const std::string& trash) {
    auto fd = platform::OpenDir(trash);
    if (fd) return std::optional<OwnedFd>(OwnedFd(*fd));
    return passOver(trash, trash, fd.error());
  }

  // Volumes/<volume>/.Trashes/<uid>, one step at a time.
  Result<std::optional<OwnedFd>> openOnVolume(int volumes, const std::string& volume, const std::string& trash) {
    auto v = platform::OpenDirAt(volumes, volume.c_str());
    // A volume that turned into a link meanwhile is passed over like one
    // listed as a link.
    if (!v) {
      if (v.error().Errno() == ELOOP || v.error().Errno() == ENOTDIR) return std::nullopt;
      return passOver(trash, path::Dir(path::Dir(trash)), v.error());
    }
    OwnedFd vol(*v);
    const std::string trashes = path::Dir(trash);
    auto t = platform::OpenDirAt(vol.get(), ".Trashes");
    if (!t) return passOver(trash, trashes, t.error());
    OwnedFd all(*t);
    auto u = platform::OpenDirAt(all.get(), path::Base(trash).c_str());
    if (!u) return passOver(trash, trash, u.error());
    OwnedFd mine(*u);
    auto info = platform::Fstat(mine.get());
    if (!info) return Fail(readError(home_, trash, info.error().Wrapf("read {}", trash)));
    if (info->Uid != platform::UserID()) {
      warn(trash, "it belongs to another user");
      return std::nullopt;
    }
    return std::optional<OwnedFd>(std::move(mine));
  }

  // The step at path on the way to trash could not be opened: missing is
  // nothing, a link or a file is a warning, anything else an error.
  Result<std::optional<OwnedFd>> passOver(const std::string& trash, const std::string& step, const Error& err) {
    const int no = err.Errno();
    if (no == ENOENT) return std::nullopt;
    if (no == ELOOP || no == ENOTDIR) {
      auto info = platform::Lstat(step);
      if (info && info->IsSymlink())
        warn(trash, output::Tilde(home_, step) + " is a symbolic link");
      else
        warn(trash, output::Tilde(home_, step) + " is not a folder");
      return std::nullopt;
    }
    return Fail(readError(home_, trash, Error::WithCauses(fmt::format("read {}: {}", trash, err.Message()), {err})));
  }

  void warn(const std::string& trash, const std::string& why) {
    found.Warnings.push_back(
        fmt::format("Kirv leaves the Trash folder {} alone: {}", output::Tilde(home_, trash), why));
  }

  const Context& ctx_;
  std::string home_;
};

}  // namespace

Result<TrashFound> Trash(const Context& ctx, const env::Env& e) {
  const std::string home = path::Clean(e.Home);
  TrashLister lister(ctx, home);
  const std::string uid = std::to_string(platform::UserID());
  std::vector<TrashFolder> folders = {{path::Join({home, ".Trash"}), ""}};
  const std::string& volumesDir = e.Sys().VolumesDir;
  OwnedFd volumes;
  if (auto fd = platform::OpenDir(volumesDir)) {
    volumes = OwnedFd(*fd);
    auto entries = detail::listFolder(volumes.get());
    if (!entries) return Fail(readError(home, volumesDir, entries.error().Wrapf("read {}", volumesDir)));
    for (const detail::ListedEntry& v : *entries)
      if (v.type == platform::EntryType::kDir)
        folders.push_back({path::Join({volumesDir, v.name, ".Trashes", uid}), v.name});
  } else if (!IsNotExist(fd.error())) {
    return Fail(readError(home, volumesDir, fd.error()));
  }
  for (const TrashFolder& t : folders) KIRV_TRY(lister.list(t, volumes.get()));
  return std::move(lister.found);
}

}  // namespace kirv::finders
