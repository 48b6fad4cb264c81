// A home folder full of the kinds of things a run moves, the fakes that let
// the engine plan and apply there, and a manifest of everything in it: the
// reliability tests compare the manifest before a run with the one after
// whatever interrupted the run and its undo.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/seam.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "env/env.hpp"
#include "fsop/detail.hpp"
#include "fsop/fsop.hpp"
#include "fsop/lock.hpp"
#include "inuse/inuse.hpp"
#include "plan/plan.hpp"
#include "platform/platform.hpp"
#include "runlog/runlog.hpp"
#include "testkit/testkit.hpp"

namespace kirv::reliability {

// --- manifest ------------------------------------------------------------------------

// One entry of a tree as far as its owner can tell: what it is, its
// permissions, when it was last written, what it holds or points to.
struct Entry {
  char type = '?';  // f file, d folder, l link
  uint32_t mode = 0;
  std::optional<int64_t> mtimeNs;  // absent for folders whose listing a run changes
  std::string sha256;              // files
  std::string target;              // links
  bool operator==(const Entry&) const = default;
};

using Manifest = std::map<std::string, Entry>;  // by path relative to the root

inline std::string sha256Of(const std::string& p) {
  std::string data = testkit::ReadFile(p);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Everything below root but the names in skip (relative paths, not
// entered). Folders in listingChanges keep no mtime: taking an item out of a
// folder and putting it back rewrites the folder's listing, and with it the
// folder's mtime.
inline void walkInto(const std::string& root, const std::string& rel, const std::set<std::string>& skip,
                     const std::set<std::string>& listingChanges, Manifest& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ADD_FAILURE() << "opendir " << dir << ": " << std::strerror(errno);
    return;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    if (skip.contains(r)) continue;
    const std::string p = root + "/" + r;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << p << ": " << std::strerror(errno);
      continue;
    }
    Entry e;
    e.mode = st.st_mode & 07777;
    if (auto id = plan::IdentityOf(p)) e.mtimeNs = id->MtimeNs;
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      if (listingChanges.contains(r)) e.mtimeNs.reset();
      out[r] = e;
      walkInto(root, r, skip, listingChanges, out);
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      char buf[4096];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      if (n >= 0) e.target.assign(buf, static_cast<size_t>(n));
      out[r] = e;
    } else if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.sha256 = sha256Of(p);
      out[r] = e;
    } else {
      out[r] = e;
    }
  }
}

inline Manifest manifestOf(const std::string& root, const std::set<std::string>& skip,
                           const std::set<std::string>& listingChanges) {
  Manifest m;
  walkInto(root, "", skip, listingChanges, m);
  return m;
}

inline std::string show(const Entry& e) {
  std::string s = std::string(1, e.type) + " mode " + std::to_string(e.mode);
  if (e.mtimeNs) s += " mtime " + std::to_string(*e.mtimeNs);
  if (!e.sha256.empty()) s += " sha " + e.sha256.substr(0, 12);
  if (!e.target.empty()) s += " -> " + e.target;
  return s;
}

// What differs, one line per path; empty when both are the same.
inline std::string diff(const Manifest& want, const Manifest& got) {
  std::string out;
  for (const auto& [p, e] : want) {
    auto it = got.find(p);
    if (it == got.end())
      out += "  missing  " + p + " (" + show(e) + ")\n";
    else if (!(it->second == e))
      out += "  changed  " + p + ": " + show(e) + "  now  " + show(it->second) + "\n";
  }
  for (const auto& [p, e] : got)
    if (!want.contains(p)) out += "  extra    " + p + " (" + show(e) + ")\n";
  return out;
}

// --- small file helpers ----------------------------------------------------------------

using testkit::Exists;

inline void setMtime(const std::string& p, int64_t ns) {
  struct timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p << ": " << std::strerror(errno);
}

// Everything below dir, folders and all (the names relative to dir).
inline std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), dir, ec).string());
  return out;
}

// Stands in for an APFS clone where the file system cannot reflink: a plain
// copy, never following a link.
inline Status copyClone(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::Path("lstat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::FromErrno(ENOTSUP));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return Fail(Error::Path("open", dst, errno));
  std::string data = testkit::ReadFile(src);
  bool ok = ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(out);
  if (!ok) return Fail(Error::New("short write"));
  return Ok();
}

// --- the world ---------------------------------------------------------------------

// Where the home folder lies against the state folder.
enum class Layout {
  // Both in one temporary folder: items move into the state folder's
  // quarantine.
  kLocal,
  // The home folder on the tmpfs at /dev/shm, the state folder on the
  // temporary folder's file system: every item moves into the volume's own
  // .kirv-quarantine folder. The /dev/shm folder made for the test stands
  // for the volume's mount point (through the host's MountOf and
  // IsMountPoint), so nothing is written to /dev/shm's own root.
  kVolume,
};

inline const char* layoutName(Layout l) { return l == Layout::kLocal ? "local" : "volume"; }

class World {
 public:
  explicit World(Layout layout) : layout_(layout) {
    if (layout == Layout::kLocal) {
      home = tmp / "home";
      testkit::MakeDirs(home, 0755);
      env = env::New(home);
      env.Host = quietHost("");
      ready_ = true;
      return;
    }
    struct stat shm, t;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &t) != 0 || shm.st_dev == t.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
      return;
    std::string tmpl = "/dev/shm/kirv-rel-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    volume = tmpl;
    home = volume + "/home";
    testkit::MakeDirs(home, 0755);
    env = env::New(home);
    env.Host = quietHost(volume);
    env.StateDir = tmp / "state";
    testkit::MakeDirs(env.StateDir, 0700);
    ready_ = true;
  }

  ~World() {
    if (volume.empty()) return;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(volume, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(volume, ec);
  }

  World(const World&) = delete;
  World& operator=(const World&) = delete;

  bool ready() const { return ready_; }
  Layout layout() const { return layout_; }
  std::string at(std::string_view rel) const { return home + "/" + std::string(rel); }

  // The folder that holds the run's quarantine folders for items of this
  // home: the state folder's quarantine, or the volume's own.
  std::string quarantineRoot() const {
    if (layout_ == Layout::kLocal) return env.QuarantineDir();
    return volume + "/.kirv-quarantine/" + std::to_string(platform::UserID());
  }
  std::string runQuarantine(const std::string& run) const { return quarantineRoot() + "/" + run; }

  // The fixture: a file, a folder tree with nested files and a read-only
  // sub-folder, a symbolic link, a folder and a file that must follow it, a
  // duplicate to be replaced by a clone of its kept copy, and things that
  // are no items at all. Every entry gets a fixed modification time.
  void build() {
    using testkit::WriteFile;
    WriteFile(at("Junk/report.log"), std::string(3000, 'r') + "\nend of log\n", 0640);
    WriteFile(at("Junk/tree/a.txt"), "alpha", 0644);
    std::string binary;
    for (int i = 0; i < 4096; i++) binary += static_cast<char>((i * 7919) & 0xff);
    WriteFile(at("Junk/tree/sub/b.bin"), binary, 0600);
    WriteFile(at("Junk/tree/sub/deep/c"), "", 0644);
    WriteFile(at("Junk/tree/ro/d.txt"), "read only", 0444);
    WriteFile(at("Keep/target.txt"), "the link's target stays", 0644);
    ASSERT_EQ(::symlink("../Keep/target.txt", at("Junk/link").c_str()), 0);
    WriteFile(at("App/Support/Thing/state.db"), "state", 0600);
    WriteFile(at("App/Prefs/thing.plist"), "<plist/>", 0644);
    WriteFile(at("Photos/keep.jpg"), "the same picture bytes", 0644);
    WriteFile(at("Downloads/copy.jpg"), "the same picture bytes", 0640);
    WriteFile(at("Docs/untouched.txt"), "not part of any plan", 0644);
    ASSERT_EQ(::chmod(at("Junk/tree/ro").c_str(), 0555), 0);
    stamp();
  }

  // A fixed, distinct modification time for every entry of the home folder.
  void stamp() {
    int64_t ns = int64_t(1'600'000'000) * 1'000'000'000 + 123'456'789;
    for (const std::string& rel : listTree(home)) {
      if (rel == ".kirv" || rel.starts_with(".kirv/")) continue;
      setMtime(at(rel), ns);
      ns += 1'000'000'007;
    }
  }

  // The items of the fixture, in path order. The duplicate is replaced by a
  // clone of Photos/keep.jpg; App/Prefs/thing.plist requires App/Support/Thing.
  std::vector<std::string> made() const {
    return {"App/Prefs/thing.plist",  // a file that requires the folder below
            "App/Support/Thing",      // a folder
            "Downloads/copy.jpg",     // a duplicate, replaced by a clone
            "Junk/link",              // a symbolic link
            "Junk/report.log",        // a file
            "Junk/tree"};             // a folder tree with a read-only sub-folder
  }

  // The folders whose listing a run rewrites: those that hold items.
  std::set<std::string> itemParents() const {
    std::set<std::string> out;
    for (const std::string& rel : made()) out.insert(path::Dir(rel));
    for (const std::string& extra : extraParents) out.insert(extra);
    return out;
  }

  Manifest manifest() const { return manifestOf(home, {".kirv"}, itemParents()); }

  // A candidate item for what is at rel now.
  plan::Item candidate(const std::string& rel, const std::string& source = "test.rule") const {
    plan::Item it;
    it.Source = source;
    it.Path = at(rel);
    it.Risk = rules::kSafe;
    it.Action = rules::kQuarantine;
    auto id = plan::IdentityOf(it.Path);
    EXPECT_TRUE(id) << it.Path << ": " << (id ? "" : id.error().Message());
    if (id) {
      it.Identity = *id;
      it.Bytes = id->Size;
    }
    return it;
  }

  // The plan of the fixture's items (and any extra candidates), through the
  // planning step, with the requirement and the clone filled in.
  plan::Plan plan(std::vector<plan::Item> extra = {}) const {
    std::vector<plan::Item> cands;
    for (const std::string& rel : made()) {
      plan::Item it = candidate(rel, rel == "Downloads/copy.jpg" ? "dupes" : "test.rule");
      if (rel == "Downloads/copy.jpg") {
        auto kept = plan::IdentityOf(at("Photos/keep.jpg"));
        EXPECT_TRUE(kept);
        it.KeepCopy = plan::KeepCopy{at("Photos/keep.jpg"), kept ? *kept : plan::Identity{}};
        it.CloneFrom = at("Photos/keep.jpg");
      }
      cands.push_back(std::move(it));
    }
    for (plan::Item& it : extra) cands.push_back(std::move(it));
    auto p = engine::Plan(Context::Background(), env, "clean", cands);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return {};
    std::string required;
    for (const plan::Item& it : p->Items)
      if (it.Path == at("App/Support/Thing")) required = it.ID;
    for (plan::Item& it : p->Items)
      if (it.Path == at("App/Prefs/thing.plist")) it.Requires = required;
    EXPECT_EQ(p->Items.size(), cands.size()) << "every candidate must be planned and selected";
    for (const plan::Item& it : p->Items) EXPECT_TRUE(it.Selected) << it.Path;
    return *p;
  }

  // The plan of just these paths of the home folder.
  plan::Plan planOf(const std::vector<std::string>& rels) const {
    std::vector<plan::Item> cands;
    for (const std::string& rel : rels) cands.push_back(candidate(rel));
    auto p = engine::Plan(Context::Background(), env, "clean", cands);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return {};
    EXPECT_EQ(p->Items.size(), cands.size());
    return *p;
  }

  // What the tests look at: the result when the run got as far as its
  // journal, and the error that stopped it.
  struct Applied {
    std::optional<engine::ApplyResult> Result;
    std::optional<Error> Err;
  };
  Applied apply(const plan::Plan& p) const {
    engine::Options o = engine::DefaultOptions();
    o.SkipExpire = true;
    Result<engine::Applied> a = engine::Apply(Context::Background(), env, p, o);
    if (!a) return {std::nullopt, a.error()};
    return {std::move(a->Result), std::move(a->Err)};
  }

  // The run of the state folder's history with this id.
  std::optional<runlog::Summary> summary(const std::string& run) const {
    auto runs = runlog::List(env);
    EXPECT_TRUE(runs) << (runs ? "" : runs.error().Message());
    if (runs)
      for (const runlog::Summary& s : *runs)
        if (s.ID == run) return s;
    return std::nullopt;
  }

  // The runs started in the state folder so far.
  std::vector<std::string> runs() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(env.RunsDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }

  // The only run of the state folder, or "" when none was started.
  std::string onlyRun() const {
    std::vector<std::string> names = runs();
    EXPECT_LE(names.size(), 1u);
    return names.empty() ? std::string() : names[0];
  }

  std::string journalFile(const std::string& run) const { return env.RunsDir() + "/" + run + "/journal.jsonl"; }

  // The journal's step types, for messages.
  std::string steps(const std::string& run) const {
    auto evs = runlog::Events(env, run);
    if (!evs) return "(unreadable journal: " + evs.error().Message() + ")";
    std::string out;
    for (const runlog::Event& ev : *evs) {
      out += ev.Type.Text();
      if (!ev.Item.empty()) out += " " + ev.Item;
      out += "\n";
    }
    return out;
  }

  // Folders of the home whose listing the test itself changes besides the
  // fixture's item parents.
  std::set<std::string> extraParents;

  testkit::TempDir tmp;
  std::string volume;  // the /dev/shm folder standing for a volume (volume layout)
  std::string home;
  env::Env env;

 private:
  Layout layout_;
  bool ready_ = false;
  // The real machine, but no program holds anything open and ps lists
  // nothing of interest, clones are copies, and a volume root (when not
  // empty) is a mounted volume of its own.
  static std::shared_ptr<const env::Host> quietHost(const std::string& root) {
    auto h = std::make_shared<env::Host>(env::SystemHost());
    h->Run = [](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
      if (c.Program != "lsof" && c.Program != "ps") return proc::Run(ctx, c);
      proc::Output out;
      out.ExitCode = 0;
      out.StdoutBytes = c.Program == "lsof" ? "p42\ncEditor\nn/dev/null\n" : "  42 /usr/bin/editor\n";
      return out;
    };
    h->CloneFile = copyClone;
    if (root.empty()) return h;
    h->MountOf = [root, realMount = h->MountOf](const std::string& p) -> Result<std::string> {
      if (p == root || path::Within(root, p)) return root;
      return realMount(p);
    };
    h->IsMountPoint = [root, realIs = h->IsMountPoint](const std::string& p) -> Result<bool> {
      if (p == root) return true;
      return realIs(p);
    };
    return h;
  }
};

// --- what an undo must give back -------------------------------------------------------

// After the undo: the home folder as it was, the run undone (when anything
// had to come back), nothing left in its quarantine.
inline void expectWhole(const World& w, const Manifest& before, const std::string& run, const fsop::RestoreResult& undo,
                        bool anythingAway, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_FALSE(undo.Err) << undo.Err->Message() << "\njournal:\n" << w.steps(run);
  EXPECT_EQ(diff(before, w.manifest()), "") << "journal:\n" << w.steps(run);
  auto s = w.summary(run);
  ASSERT_TRUE(s);
  if (anythingAway) {
    EXPECT_EQ(s->Status, "undone") << "journal:\n" << w.steps(run);
  }
  EXPECT_EQ(listTree(w.runQuarantine(run)), std::vector<std::string>{}) << "left in quarantine";
  EXPECT_FALSE(Exists(w.env.QuarantineDir() + "/" + run)) << "the state folder's run quarantine is left";
  auto held = fsop::QuarantineSize(w.env);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(held->contains(run)) << "the run still holds " << held->at(run) << " bytes";
}

// --- child processes -------------------------------------------------------------------

// Runs body in a forked child and returns its wait status. The child ends
// with body's value through _exit, so nothing of the test runner runs twice.
inline int inChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace kirv::reliability
