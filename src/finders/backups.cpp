// iPhone and iPad backups. Each one may be the only copy of a phone that has
// changed since, so all are risky and the user picks; the list says which
// is each device's newest.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/io.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"

namespace kirv::finders {

namespace {

// Opens the folder at dir, following links all the way: people move their
// backups to another disk and leave a link in their place.
Result<OwnedFd> openFollowing(const std::string& dir) {
  // "." as the last element lets the no-follow open pass a linked folder.
  const std::string dot = dir + "/.";
  const char* c = KIRV_TRY(path::CStr(dot, "open"));
  auto fd = platform::OpenDirAt(AT_FDCWD, c);
  if (!fd) return Fail(Error::Path("open", dir, fd.error().Errno()));
  return OwnedFd(*fd);
}

// Whether the file is a regular one that can be opened for reading (links
// followed); false when it is missing or something else. plutil opens it
// blocking: a named pipe or a device in its place would hold it up.
Result<bool> readable(const std::string& file) {
  // Without blocking, so that a named pipe in its place cannot hold us up.
  const char* c = KIRV_TRY(path::CStr(file, "open"));
  int fd = ::open(c, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return Fail(Error::Path("open", file, err));
  }
  OwnedFd owned(fd);
  platform::FileInfo info = KIRV_TRYC(platform::Fstat(fd), "stat " + file);
  return info.IsRegular();
}

}  // namespace

std::string plistText(const Context& ctx, const env::Host& host, const std::string& file, const std::string& key) {
  Result<std::string> v = PlistValue(ctx, host, file, key);
  return v ? *v : "";
}

std::string backupExplain(const Backup& b) {
  std::string s = "Backup of an iPhone or iPad";
  if (!b.Device.empty()) {
    s = "Backup of " + text::Quote(b.Device);
    if (!b.Model.empty()) s += " (" + b.Model + ")";
  }
  s += ".";
  if (b.LastBackup) s += " Last backup " + day(*b.LastBackup) + ".";
  s += b.Newest ? " This is the newest backup of that device: it may be the only copy of that iPhone."
                : " A newer backup of that device exists.";
  return s;
}

Result<std::vector<Backup>> Backups(const Context& ctx, const env::Env& e) {
  const std::string home = path::Clean(e.Home);
  const std::string dir = path::Join({home, "Library", "Application Support", "MobileSync", "Backup"});
  std::vector<Backup> found;
  std::vector<std::string> keys;  // each backup's device

  Result<OwnedFd> folder = openFollowing(dir);
  if (!folder) {
    if (IsNotExist(folder.error())) return found;
    return Fail(readError(home, dir, folder.error()));
  }
  auto entries = detail::listFolder(folder->get());
  if (!entries) return Fail(readError(home, dir, Error::Path("readdirent", dir, entries.error().Errno())));

  for (const detail::ListedEntry& entry : *entries) {
    if (entry.type != platform::EntryType::kDir || entry.name.starts_with(".")) continue;
    const std::string backup = path::Join({dir, entry.name});
    const std::string info = path::Join({backup, "Info.plist"});
    Backup b;
    std::string id;
    Result<bool> hasInfo = readable(info);
    if (!hasInfo) return Fail(readError(home, info, hasInfo.error()));
    if (*hasInfo) {
      b.Device = plistText(ctx, e.Sys(), info, "Device Name");
      b.Model = plistText(ctx, e.Sys(), info, "Product Type");
      id = plistText(ctx, e.Sys(), info, "Unique Identifier");
      if (auto t = timefmt::ParseRFC3339(plistText(ctx, e.Sys(), info, "Last Backup Date"))) b.LastBackup = *t;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    auto item = newItem(ctx, "backups", backup, rules::kRisky, false, "");
    if (!item) return Fail(readError(home, backup, item.error()));
    if (!*item) continue;  // gone since the listing
    b.Item = std::move(**item);
    keys.push_back(!id.empty() ? id : !b.Device.empty() ? b.Device : entry.name);
    found.push_back(std::move(b));
  }

  // An undated backup counts as the earliest: it is the newest only when
  // no backup of its device has a date.
  std::map<std::string, std::optional<Time>> latest;
  for (size_t i = 0; i < found.size(); i++) {
    auto [at, added] = latest.try_emplace(keys[i], found[i].LastBackup);
    if (!added) at->second = std::max(at->second, found[i].LastBackup);
  }
  for (size_t i = 0; i < found.size(); i++) {
    found[i].Newest = found[i].LastBackup == latest[keys[i]];
    found[i].Item.Explain = backupExplain(found[i]);
  }
  std::ranges::sort(found, [](const Backup& a, const Backup& b) {
    if (a.LastBackup != b.LastBackup) return a.LastBackup > b.LastBackup;
    return a.Item.Path < b.Item.Path;
  });
  return found;
}

}  // namespace kirv::finders
