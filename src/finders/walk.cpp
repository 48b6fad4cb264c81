// The walker every finder shares, the rule for the folders a finder keeps
// out of, and the error that tells the user macOS refused a read.
//
// The walk reads each folder once through a descriptor opened relative to
// its parent, sorts the names, and judges entries by the type the listing
// carries: only regular files get a metadata read. One thread, depth
// first, so the order of visits is the order of paths.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/path.hpp"
#include "base/text.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "output/output.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"

namespace kirv::finders {

std::string AccessError::Text() const {
  return fmt::format(
      "macOS did not let Kirv read {}. Your terminal app probably needs Full Disk Access; `kirv doctor` shows how to "
      "turn it on",
      Path);
}

Error MakeAccessError(AccessError a, const Error& cause) {
  std::string text = a.Text();
  return Error::WithPayload(std::move(text), std::move(a), Error::Chain::kOpen, {cause});
}

Error readError(std::string_view home, std::string_view path, const Error& err) {
  if (!IsPermission(err)) return err;
  return MakeAccessError({output::Tilde(home, path)}, err);
}

void Refusals::Add(const Refusals& more) {
  if (Count == 0) First = more.First;
  Count += more.Count;
}

std::string Refusals::Warning() const {
  if (Count == 0) return "";
  return fmt::format("{} ({} {} could not be read)", AccessError{First}.Text(), Count,
                     Count == 1 ? "folder" : "folders");
}

namespace {

// Past this many open folders a walk gives back the descriptor of the
// shallowest one and reaches its entries by path: a deep tree must not run
// out of descriptors (macOS allows a process 256 by default).
constexpr size_t heldFolders = 64;

struct Entry {
  uint32_t offset;  // into the frame's names
  uint32_t length;
  platform::EntryType type;
};

// One folder being walked.
struct Frame {
  std::string prefix;          // the folder's path and a "/" ("" for "."): a child's path is prefix + name
  int fd = -1;                 // the open folder; -1 once given back
  std::string names;           // the listing's names, each followed by a NUL
  std::vector<Entry> entries;  // in name order
  size_t next = 0;

  const char* name(const Entry& e) const { return names.data() + e.offset; }
};

std::string prefixOf(const std::string& root) {
  std::string c = path::Clean(root);
  if (c == ".") return "";
  if (c == "/") return c;
  return c + "/";
}

class FileWalker {
 public:
  FileWalker(const Context& ctx, std::string_view home, const std::string& root, const WalkHooks& hooks)
      : ctx_(ctx), home_(home), root_(root), skip_(hooks.Skip), visit_(hooks.Visit), hooks_(hooks) {}

  ~FileWalker() {
    for (size_t i = 0; i < depth_; i++)
      if (frames_[i]->fd >= 0) (void)platform::CloseDir(frames_[i]->fd);
  }

  Result<Refusals> run() {
    Status st = walk();
    if (st) return refused_;
    const Error& e = st.error();
    if (IsNotExist(e) && !ctx_.Done()) return refused_;
    return Fail(readError(home_, root_, e));
  }

 private:
  Status walk() {
    if (auto e = ctx_.Err()) return Fail(*e);
    platform::FileInfo fi = KIRV_TRY(platform::Lstat(root_));
    if (fi.IsRegular()) return visit_ ? visit_(root_, fi) : Ok();
    if (!fi.IsDir()) return Ok();  // a link, a device, a pipe: nothing to visit
    rootDev_ = fi.Dev;
    int fd = KIRV_TRY(platform::OpenDir(root_));
    KIRV_TRY(push(prefixOf(root_), fd));
    if (hooks_.Entered) KIRV_TRY(hooks_.Entered(folderOf(*frames_[0])));

    while (depth_ > 0) {
      Frame& f = *frames_[depth_ - 1];
      if (f.next == f.entries.size()) {
        if (hooks_.Left) KIRV_TRY(hooks_.Left(folderOf(f)));
        pop();
        continue;
      }
      const Entry& e = f.entries[f.next++];
      if (auto err = ctx_.Err()) return Fail(*err);
      platform::EntryType type = e.type;
      if (type == platform::EntryType::kSymlink || type == platform::EntryType::kOther) {
        // Most walks want neither, so no path is built for them.
        if (hooks_.PassedBy)
          KIRV_TRY(hooks_.PassedBy(f.prefix + f.name(e),
                                   type == platform::EntryType::kSymlink ? Passed::kLink : Passed::kOther));
        continue;
      }
      const char* name = f.name(e);
      std::string full = f.prefix + name;
      std::optional<platform::FileInfo> info;
      if (type == platform::EntryType::kUnknown) {
        // The file system did not say: only the metadata tells.
        auto got = statOf(f, name, full);
        if (!got) continue;
        info = *got;
        type = got->IsDir()       ? platform::EntryType::kDir
               : got->IsRegular() ? platform::EntryType::kRegular
                                  : platform::EntryType::kOther;
      }
      if (type == platform::EntryType::kDir) {
        if (skip_ && skip_(full)) {
          if (hooks_.PassedBy) KIRV_TRY(hooks_.PassedBy(full, Passed::kKeptOut));
        } else if (std::optional<Passed> out = enter(f, name, full)) {
          if (hooks_.PassedBy) KIRV_TRY(hooks_.PassedBy(full, *out));
        } else if (hooks_.Entered) {
          KIRV_TRY(hooks_.Entered(full));
        }
      } else if (type == platform::EntryType::kRegular) {
        if (!info) {
          auto got = statOf(f, name, full);
          if (!got) continue;  // gone or unreadable since the listing
          info = *got;
        }
        // The listing may be out of date: a link put in a file's place is
        // not followed.
        if (!info->IsRegular()) {
          if (hooks_.PassedBy) KIRV_TRY(hooks_.PassedBy(full, info->IsSymlink() ? Passed::kLink : Passed::kOther));
          continue;
        }
        if (visit_) KIRV_TRY(visit_(full, *info));
      } else if (hooks_.PassedBy) {
        KIRV_TRY(hooks_.PassedBy(full, info && info->IsSymlink() ? Passed::kLink : Passed::kOther));
      }
    }
    return Ok();
  }

  // The folder of a frame as its entries' paths spell it.
  static std::string folderOf(const Frame& f) {
    if (f.prefix.empty()) return ".";
    if (f.prefix == "/") return f.prefix;
    return f.prefix.substr(0, f.prefix.size() - 1);
  }

  Result<platform::FileInfo> statOf(const Frame& f, const char* name, const std::string& full) {
    return f.fd >= 0 ? platform::LstatAt(f.fd, name) : platform::Lstat(full);
  }

  // Opens and lists a sub-folder, which is then walked next (nullopt). One
  // that cannot be read is left out (kUnread), a refusal counted; one on
  // another file system, when the walk stays on the root's, is kept out.
  std::optional<Passed> enter(const Frame& parent, const char* name, const std::string& full) {
    Result<int> fd = parent.fd >= 0 ? platform::OpenDirAt(parent.fd, name) : platform::OpenDir(full);
    if (fd && hooks_.OnDevices == Devices::kRootOnly && !onRootDevice(*fd)) {
      (void)platform::CloseDir(*fd);
      return Passed::kKeptOut;
    }
    Status st = fd ? push(full + "/", *fd) : Status(Fail(fd.error()));
    if (st) return std::nullopt;
    if (IsPermission(st.error()) && refused_.Count++ == 0) refused_.First = output::Tilde(home_, full);
    return Passed::kUnread;
  }

  bool onRootDevice(int fd) const {
    auto fi = platform::Fstat(fd);
    return fi && fi->Dev == rootDev_;
  }

  // Lists the open folder fd and makes it the top frame; on a failure the
  // folder is closed and nothing is pushed.
  Status push(std::string prefix, int fd) {
    Status listed = reader_.ReadAll(fd);
    if (!listed) {
      (void)platform::CloseDir(fd);
      return listed;
    }
    if (depth_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
    Frame& f = *frames_[depth_++];
    f.prefix = std::move(prefix);
    f.fd = fd;
    f.next = 0;
    f.names.clear();
    f.entries.clear();
    for (size_t i = 0; i < reader_.Count(); i++) {
      std::string_view n = reader_.NameView(i);
      f.entries.push_back({static_cast<uint32_t>(f.names.size()), static_cast<uint32_t>(n.size()), reader_.Type(i)});
      f.names.append(n);
      f.names.push_back('\0');
    }
    std::sort(f.entries.begin(), f.entries.end(), [&f](const Entry& a, const Entry& b) {
      return std::string_view(f.name(a), a.length) < std::string_view(f.name(b), b.length);
    });
    if (++held_ > heldFolders) giveBack();
    return Ok();
  }

  void pop() {
    Frame& f = *frames_[--depth_];
    if (f.fd >= 0) {
      (void)platform::CloseDir(f.fd);
      f.fd = -1;
      held_--;
    }
  }

  // Closes the shallowest folder still open; its entries go by path.
  void giveBack() {
    for (size_t i = 0; i < depth_; i++) {
      Frame& f = *frames_[i];
      if (f.fd < 0) continue;
      (void)platform::CloseDir(f.fd);
      f.fd = -1;
      held_--;
      return;
    }
  }

  const Context& ctx_;
  std::string_view home_;
  const std::string& root_;
  const SkipRule& skip_;
  const VisitFn& visit_;
  const WalkHooks& hooks_;
  uint64_t rootDev_ = 0;
  platform::DirReader reader_;
  // Kept between folders so that their buffers are reused; each frame stays
  // where it is while deeper ones come and go.
  std::vector<std::unique_ptr<Frame>> frames_;
  size_t depth_ = 0;
  size_t held_ = 0;
  Refusals refused_;
};

// The names no finder of this module enters, lower case.
constexpr std::string_view repoMarkers[] = {".git"};
constexpr std::string_view bundleEndings[] = {".app", ".photoslibrary"};

bool sameFolder(const std::string& a, const std::string& b) {
  auto x = platform::Stat(a);
  auto y = platform::Stat(b);
  return x && y && x->Dev == y->Dev && x->Ino == y->Ino;
}

}  // namespace

Result<Refusals> walkFiles(const Context& ctx, std::string_view home, const std::string& root, const SkipRule& skip,
                           const VisitFn& visit, Devices devices) {
  WalkHooks hooks;
  hooks.Skip = skip;
  hooks.Visit = visit;
  hooks.OnDevices = devices;
  return walkTree(ctx, home, root, hooks);
}

Result<Refusals> walkTree(const Context& ctx, std::string_view home, const std::string& root, const WalkHooks& hooks) {
  return FileWalker(ctx, home, root, hooks).run();
}

SkipRule MakeSkipRule(KeepOut list) {
  struct Special {
    std::string path;
    std::string name;  // lower case
  };
  std::vector<Special> specials;
  for (std::string& f : list.Folders) {
    std::string name = text::ToLower(path::Base(f));
    specials.push_back({std::move(f), std::move(name)});
  }
  for (std::string& n : list.Names) n = text::ToLower(n);
  for (std::string& n : list.Endings) n = text::ToLower(n);
  return [specials = std::move(specials), names = std::move(list.Names), endings = std::move(list.Endings),
          repos = list.ReposBelow.empty() ? "" : path::Clean(list.ReposBelow)](const std::string& folder) {
    const std::string name = text::ToLower(path::Base(folder));
    for (const std::string& n : names)
      if (name == n) return true;
    for (const std::string& n : endings)
      if (name.ends_with(n)) return true;
    for (const Special& s : specials)
      if (name == s.name && sameFolder(folder, s.path)) return true;
    if (!repos.empty() && path::Within(repos, folder) && path::Clean(folder) != repos) return isRepo(folder);
    return false;
  };
}

std::optional<std::string> detail::keptOutBy(const SkipRule& skip, const std::string& absPath) {
  for (std::string p = path::Clean(absPath);; p = path::Dir(p)) {
    if (skip(p)) return p;
    if (p == "/" || p == ".") return std::nullopt;
  }
}

std::optional<std::string> detail::rootKeptOut(const SkipRule& skip, const std::string& absPath) {
  if (auto hit = keptOutBy(skip, absPath)) return hit;
  auto real = platform::RealPath(absPath);
  if (real && *real != absPath) return keptOutBy(skip, *real);
  return std::nullopt;
}

bool isRepo(const std::string& folder) { return platform::Lstat(path::Join({folder, ".git"})).has_value(); }

std::optional<RootBar> FindRootBar(const SkipRule& excluded, std::string_view home, const std::string& absPath) {
  KeepOut repos;
  repos.ReposBelow = std::string(home);
  const SkipRule repoInHome = MakeSkipRule(std::move(repos));
  std::optional<std::string> at =
      detail::rootKeptOut([&](const std::string& folder) { return excluded(folder) || repoInHome(folder); }, absPath);
  if (!at) return std::nullopt;
  return RootBar{*at, !excluded(*at)};
}

bool skipFolder(std::string_view name) {
  const std::string lower = text::ToLower(name);
  return std::ranges::any_of(repoMarkers, [&](std::string_view n) { return lower == n; }) ||
         std::ranges::any_of(bundleEndings, [&](std::string_view n) { return lower.ends_with(n); });
}

SkipRule skipper(const env::Env& e) {
  KeepOut list;
  list.Folders = {path::Join({e.Home, "Library"}), e.StateDir};
  list.Names.assign(std::begin(repoMarkers), std::end(repoMarkers));
  list.Endings.assign(std::begin(bundleEndings), std::end(bundleEndings));
  return MakeSkipRule(std::move(list));
}

}  // namespace kirv::finders
