#include "walk/walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "base/process.hpp"
#include "base/seam.hpp"
#include "testkit/testkit.hpp"
#include "walk/detail.hpp"

namespace kirv::walk {
namespace {

namespace fs = std::filesystem;
using testkit::MakeDirs;
using testkit::TempDir;
using testkit::WriteFile;

// Allocated bytes of the entry itself, as the walker counts them.
int64_t Own(const std::string& p) {
  auto fi = platform::Lstat(p);
  EXPECT_TRUE(fi) << p;
  return fi ? fi->Blocks * 512 : -1;
}

// Every progress event of a walk, and whether two calls ever overlapped.
struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::function<void(const Event&)> also;  // run inside the callback

  Progress Fn() {
    return [this](const Event& e) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        events.push_back(e);
      }
      if (also) also(e);
      inside.fetch_sub(1);
    };
  }
  const Event& Last() { return events.back(); }
};

// Checks a tree against the disk: each node's path, name, parent and own
// blocks, the totals of every folder and the order of its children.
void ExpectConsistent(const Node& n) {
  const std::string p = n.Path();
  auto fi = platform::Lstat(p);
  ASSERT_TRUE(fi) << p;
  EXPECT_EQ(n.IsDir(), fi->IsDir()) << p;
  if (!n.IsDir()) {
    if (n.Files() == 1) {
      EXPECT_EQ(n.Bytes(), fi->Blocks * 512) << p;
    } else {  // a further link to a file counted elsewhere in the walk
      EXPECT_EQ(n.Files(), 0) << p;
      EXPECT_EQ(n.Bytes(), 0) << p;
      EXPECT_GT(fi->Nlink, 1u) << p;
    }
    EXPECT_TRUE(n.Children().empty()) << p;
    return;
  }
  int64_t bytes = fi->Blocks * 512, files = 0, errors = 0;
  const Node* prev = nullptr;
  for (const Node& c : n.Children()) {
    EXPECT_EQ(c.Parent(), &n) << p;
    EXPECT_EQ(c.Path(), path::Join({p, c.Name()}));
    if (prev != nullptr) {
      EXPECT_TRUE(prev->Bytes() > c.Bytes() || (prev->Bytes() == c.Bytes() && prev->Name() < c.Name()))
          << p << ": " << prev->Name() << " before " << c.Name();
    }
    prev = &c;
    bytes += c.Bytes();
    files += c.Files();
    errors += c.Errors();
    ExpectConsistent(c);
  }
  EXPECT_EQ(n.Bytes(), bytes) << p;
  EXPECT_EQ(n.Files(), files) << p;
  EXPECT_GE(n.Errors(), errors) << p;
}

const Node* Child(const Node& n, std::string_view name) {
  for (const Node& c : n.Children())
    if (c.Name() == name) return &c;
  return nullptr;
}

TEST(Walk, RootKinds) {
  TempDir tmp;
  WriteFile(tmp / "data", std::string(10000, 'x'));
  WriteFile(tmp / "empty", "");
  MakeDirs(tmp / "folder");
  WriteFile(tmp / "full/inside", std::string(50000, 'y'));
  fs::create_symlink(tmp / "data", tmp / "link-to-file");
  fs::create_symlink(tmp / "full", tmp / "link-to-folder");
  struct {
    const char* name;
    int64_t files;
    bool dir;
  } cases[] = {
      {"data", 1, false},         {"empty", 1, false},          {"folder", 0, true},
      {"link-to-file", 1, false}, {"link-to-folder", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = tmp / c.name;
    Recorder rec;
    SizeResult s = Size(Context::Background(), root, rec.Fn());
    EXPECT_FALSE(s.Err);
    EXPECT_EQ(s.Bytes, Own(root));
    EXPECT_EQ(s.Files, c.files);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.Last().Path, root);
    EXPECT_EQ(rec.Last().Bytes, s.Bytes);
    EXPECT_EQ(rec.Last().Files, s.Files);
    EXPECT_EQ(rec.Last().Errors, 0);

    TreeResult t = Tree(Context::Background(), root);
    EXPECT_FALSE(t.Err);
    const Node* r = t.Tree.Root();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Name(), c.name);
    EXPECT_EQ(r->Path(), root);
    EXPECT_EQ(r->Parent(), nullptr);
    EXPECT_EQ(r->IsDir(), c.dir);
    EXPECT_EQ(r->Bytes(), s.Bytes);
    EXPECT_EQ(r->Files(), c.files);
    EXPECT_TRUE(r->Children().empty());
  }
  // Allocated blocks, not lengths: an empty file takes nothing.
  EXPECT_EQ(Size(Context::Background(), tmp / "empty").Bytes, 0);
}

TEST(Walk, MissingRootFails) {
  TempDir tmp;
  const std::string root = tmp / "missing";
  Recorder rec;
  SizeResult s = Size(Context::Background(), root, rec.Fn());
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(s.Err->Message(), "lstat " + root + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(*s.Err));
  EXPECT_EQ(s.Bytes, 0);
  EXPECT_EQ(s.Files, 0);
  EXPECT_TRUE(rec.events.empty());

  TreeResult t = Tree(Context::Background(), root, rec.Fn());
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Message(), "lstat " + root + ": no such file or directory");
  EXPECT_EQ(t.Tree.Root(), nullptr);
  EXPECT_TRUE(rec.events.empty());
}

TEST(Walk, HardLinkedFileCountsOncePerWalk) {
  TempDir tmp;
  const std::string d = tmp / "d";
  WriteFile(d + "/a", std::string(9000, 'a'));
  fs::create_hard_link(d + "/a", d + "/b");
  WriteFile(d + "/c", std::string(100, 'c'));
  const int64_t want = Own(d) + Own(d + "/a") + Own(d + "/c");

  SizeResult s = Size(Context::Background(), d);
  EXPECT_EQ(s.Bytes, want);
  EXPECT_EQ(s.Files, 2);

  TreeResult t = Tree(Context::Background(), d);
  const Node* r = t.Tree.Root();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Bytes(), want);
  EXPECT_EQ(r->Files(), 2);
  ASSERT_EQ(r->Children().size(), 3u);
  const Node* a = Child(*r, "a");
  const Node* b = Child(*r, "b");
  ASSERT_TRUE(a && b);
  // Whichever link the walk met first carries the blocks; the other is a
  // child with nothing.
  EXPECT_EQ(a->Bytes() + b->Bytes(), Own(d + "/a"));
  EXPECT_EQ(a->Files() + b->Files(), 1);
  EXPECT_TRUE(a->Bytes() == 0 || b->Bytes() == 0);
  ExpectConsistent(*r);

  // The set of seen links lives for one walk: two folders sharing a file
  // each count it.
  WriteFile(tmp / "e/x", std::string(9000, 'x'));
  MakeDirs(tmp / "f");
  fs::create_hard_link(tmp / "e/x", tmp / "f/x");
  EXPECT_EQ(Size(Context::Background(), tmp / "e").Files, 1);
  EXPECT_EQ(Size(Context::Background(), tmp / "f").Files, 1);
  EXPECT_EQ(Size(Context::Background(), tmp / "f").Bytes, Own(tmp / "f") + Own(tmp / "f/x"));
}

TEST(Tree, ChildrenLargestFirstThenByNameBytewise) {
  TempDir tmp;
  const std::string d = tmp / "d";
  WriteFile(d + "/a", std::string(100, 'a'));
  WriteFile(d + "/B", std::string(100, 'b'));
  WriteFile(d + "/c", std::string(20000, 'c'));
  WriteFile(d + "/e", "");
  WriteFile(d + "/sub/one", std::string(5000, '1'));
  WriteFile(d + "/sub/two", std::string(5000, '2'));
  TreeResult t = Tree(Context::Background(), d);
  ASSERT_FALSE(t.Err);
  const Node* r = t.Tree.Root();
  ASSERT_NE(r, nullptr);
  std::vector<std::string> names;
  for (const Node& c : r->Children()) names.emplace_back(c.Name());
  ASSERT_EQ(names.size(), 5u);
  // "B" and "a" take the same blocks; upper case sorts first in byte order.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("B"), at("a"));
  EXPECT_EQ(names.back(), "e");
  const Node* sub = Child(*r, "sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->Files(), 2);
  EXPECT_EQ(sub->Bytes(), Own(d + "/sub") + Own(d + "/sub/one") + Own(d + "/sub/two"));
  EXPECT_EQ(sub->Children()[0].Path(), d + "/sub/" + std::string(sub->Children()[0].Name()));
  ExpectConsistent(*r);
}

TEST(Tree, PathsStartFromTheRootAsGiven) {
  TempDir tmp;
  WriteFile(tmp / "d/x/y", "1");
  struct {
    std::string root, name, child;
  } cases[] = {
      {tmp / "d", "d", tmp / "d/x"},          {tmp / "d/", "d", tmp / "d/x"},      {tmp / "d/./", ".", tmp / "d/x"},
      {tmp.path() + "//d", "d", tmp / "d/x"}, {tmp / "d/x/..", "..", tmp / "d/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    TreeResult t = Tree(Context::Background(), c.root);
    const Node* r = t.Tree.Root();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Path(), c.root);
    EXPECT_EQ(r->Name(), c.name);
    ASSERT_EQ(r->Children().size(), 1u);
    EXPECT_EQ(r->Children()[0].Path(), c.child);
    EXPECT_EQ(r->Children()[0].Children()[0].Path(), c.child + "/y");
  }
  // A relative root: its children are relative too, without "./".
  std::error_code ec;
  fs::path saved = fs::current_path();
  fs::current_path(tmp / "d");
  TreeResult t = Tree(Context::Background(), ".");
  fs::current_path(saved, ec);
  ASSERT_NE(t.Tree.Root(), nullptr);
  EXPECT_EQ(t.Tree.Root()->Path(), ".");
  EXPECT_EQ(t.Tree.Root()->Children()[0].Path(), "x");
  EXPECT_EQ(t.Tree.Root()->Children()[0].Children()[0].Path(), "x/y");
}

// Entries the walker cannot examine, and entries on another device, both
// injected through the metadata read.
TEST(Walk, OtherDeviceLeftOutAndFailedReadCounted) {
  TempDir tmp;
  const std::string d = tmp / "d";
  WriteFile(d + "/kept", std::string(5000, 'k'));
  WriteFile(d + "/gone", std::string(5000, 'g'));
  WriteFile(d + "/mnt/big", std::string(90000, 'm'));
  Override fake(statAt, [](int dirfd, const char* name) -> Result<platform::FileInfo> {
    if (std::string_view(name) == "gone") return Fail(Error::FromErrno(ENOENT));
    auto fi = platform::LstatAt(dirfd, name);
    if (fi && std::string_view(name) == "mnt") fi->Dev += 1;
    return fi;
  });
  const int64_t want = Own(d) + Own(d + "/kept");
  Recorder rec;
  SizeResult s = Size(Context::Background(), d, rec.Fn());
  EXPECT_FALSE(s.Err);
  EXPECT_EQ(s.Bytes, want);
  EXPECT_EQ(s.Files, 1);
  EXPECT_EQ(rec.Last().Errors, 1);

  TreeResult t = Tree(Context::Background(), d);
  const Node* r = t.Tree.Root();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Bytes(), want);
  EXPECT_EQ(r->Errors(), 1);
  ASSERT_EQ(r->Children().size(), 1u);
  EXPECT_EQ(r->Children()[0].Name(), "kept");
}

// --- cases that need another user or a mount: run in a child process ---------

Result<proc::Output> RunProgram(std::string program, std::vector<std::string> args) {
  proc::Cmd cmd;
  cmd.Program = std::move(program);
  cmd.Args = std::move(args);
  return proc::Run(Context::Background(), cmd);
}

void ExpectUnreadableCounted(const std::string& root) {
  const int64_t want = Own(root) + Own(root + "/locked") + Own(root + "/open");
  Recorder rec;
  SizeResult s = Size(Context::Background(), root, rec.Fn());
  EXPECT_FALSE(s.Err);
  EXPECT_EQ(s.Bytes, want);
  EXPECT_EQ(s.Files, 1);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.Last().Path, root);
  EXPECT_EQ(rec.Last().Errors, 1);

  TreeResult t = Tree(Context::Background(), root);
  EXPECT_FALSE(t.Err);
  const Node* r = t.Tree.Root();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Bytes(), want);
  EXPECT_EQ(r->Errors(), 1);
  const Node* locked = Child(*r, "locked");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->Errors(), 1);
  EXPECT_EQ(locked->Bytes(), Own(root + "/locked"));
  EXPECT_TRUE(locked->Children().empty());
  EXPECT_EQ(Child(*r, "open")->Errors(), 0);
}

TEST(Walk, UnreadableFolderIsOneError) {
  if (const char* root = testkit::ChildHome()) return ExpectUnreadableCounted(root);
  TempDir tmp;
  const std::string root = tmp / "t";
  WriteFile(root + "/locked/inside", std::string(30000, 'x'));
  WriteFile(root + "/open", std::string(3000, 'o'));
  ::chmod((root + "/locked").c_str(), 0);
  // Permissions do not stop the superuser: walk as nobody instead.
  testkit::AsUnprivileged(tmp, root, ExpectUnreadableCounted);
}

TEST(Walk, MountedVolumeIsLeftOut) {
  if (const char* root = testkit::MountedChildRoot()) {
    const std::string mnt = std::string(root) + "/mnt";
    auto outer = platform::Lstat(root);
    auto inner = platform::Lstat(mnt);
    ASSERT_TRUE(outer && inner);
    ASSERT_NE(outer->Dev, inner->Dev);
    SizeResult s = Size(Context::Background(), root);
    EXPECT_FALSE(s.Err);
    EXPECT_EQ(s.Bytes, Own(root) + Own(std::string(root) + "/f"));
    EXPECT_EQ(s.Files, 1);
    TreeResult t = Tree(Context::Background(), root);
    ASSERT_NE(t.Tree.Root(), nullptr);
    ASSERT_EQ(t.Tree.Root()->Children().size(), 1u);
    EXPECT_EQ(t.Tree.Root()->Children()[0].Name(), "f");
    return;
  }
  TempDir tmp;
  const std::string root = tmp / "t";
  WriteFile(root + "/f", std::string(3000, 'f'));
  MakeDirs(root + "/mnt");
  // A folder on another file system to mount inside the tree.
  testkit::WithMountBelow(tmp, root,
                          [](const std::string& shm) { WriteFile(shm + "/other", std::string(40000, 'o')); });
}

// --- bigger trees ------------------------------------------------------------

// n folders of files files each, below root.
void MakeWide(const std::string& root, int folders, int files) {
  for (int i = 0; i < folders; i++)
    for (int j = 0; j < files; j++) WriteFile(fmt::format("{}/d{}/f{}", root, i, j), std::string(100 * j, 'z'));
}

TEST(Walk, CancellingReturnsPartialTotalsAndTheFinalEvent) {
  TempDir tmp;
  const std::string root = tmp / "w";
  MakeWide(root, 300, 4);
  SizeResult full = Size(Context::Background(), root);
  ASSERT_EQ(full.Files, 1200);

  // Cancelled from the first progress event, which comes with the first
  // folder read.
  Context ctx = Context::Background().WithCancel();
  Recorder rec;
  rec.also = [&](const Event&) { ctx.Cancel(); };
  SizeResult s = Size(ctx, root, rec.Fn());
  ASSERT_TRUE(s.Err);
  EXPECT_TRUE(s.Err->Is(ErrCanceled));
  EXPECT_LT(s.Files, full.Files);
  EXPECT_LT(s.Bytes, full.Bytes);
  EXPECT_EQ(rec.Last().Path, root);
  EXPECT_EQ(rec.Last().Files, s.Files);
  EXPECT_EQ(rec.Last().Bytes, s.Bytes);

  ctx = Context::Background().WithCancel();
  TreeResult t = Tree(ctx, root, rec.Fn());
  ASSERT_TRUE(t.Err);
  EXPECT_TRUE(t.Err->Is(ErrCanceled));
  ASSERT_NE(t.Tree.Root(), nullptr);
  EXPECT_LT(t.Tree.Root()->Files(), full.Files);
  EXPECT_EQ(rec.Last().Bytes, t.Tree.Root()->Bytes());
  ExpectConsistent(*t.Tree.Root());  // partial, but totalled and sorted

  // Already cancelled: only the root's own blocks, and still a final event.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  Recorder rec2;
  SizeResult none = Size(done, root, rec2.Fn());
  EXPECT_TRUE(none.Err && none.Err->Is(ErrCanceled));
  EXPECT_EQ(none.Bytes, Own(root));
  EXPECT_EQ(none.Files, 0);
  ASSERT_EQ(rec2.events.size(), 1u);
  EXPECT_EQ(rec2.Last().Path, root);
}

TEST(Walk, ProgressAtMostEvery100msNeverOverlapping) {
  TempDir tmp;
  const std::string root = tmp / "w";
  MakeWide(root, 1000, 1);
  // A clock that moves 1 ms each time it is read: the walk reads it once per
  // folder read (1001 folders) and once at the end, so it "lasts" about 1 s.
  std::atomic<int64_t> ticks{1'000'000'000'000'000'000};
  Override clock(now, std::function<Time()>([&] { return FromUnixNano(ticks.fetch_add(1'000'000)); }));
  Recorder rec;
  rec.also = [](const Event&) { std::this_thread::sleep_for(std::chrono::microseconds(300)); };
  SizeResult s = Size(Context::Background(), root, rec.Fn());
  ASSERT_FALSE(s.Err);
  EXPECT_FALSE(rec.overlapped);
  ASSERT_GE(rec.events.size(), 2u);
  const size_t nonFinal = rec.events.size() - 1;
  EXPECT_LE(nonFinal, 11u);
  EXPECT_GE(nonFinal, 2u);
  for (size_t i = 0; i < nonFinal; i++) {
    EXPECT_TRUE(path::Within(root, rec.events[i].Path)) << rec.events[i].Path;
    if (i > 0) {
      EXPECT_GE(rec.events[i].Files, rec.events[i - 1].Files);
    }
  }
  EXPECT_EQ(rec.Last().Path, root);
  EXPECT_EQ(rec.Last().Files, 1000);
  EXPECT_EQ(rec.Last().Bytes, s.Bytes);
}

// A tree with the awkward parts (hard links inside and across folders, links
// to files, folders and nowhere, empty and sparse files, empty folders, a
// large folder, a deep comb that keeps many folders half-read at once),
// measured by the walker and by GNU du.
TEST(Walk, TotalsMatchDu) {
  TempDir tmp;
  const std::string root = tmp / "gen";
  std::mt19937 rng(42);
  std::vector<std::string> dirs{root}, files;
  int64_t wantFiles = 0;
  MakeDirs(root);
  const int sizes[] = {0, 1, 100, 4095, 4096, 5000, 70000};
  for (int i = 0; i < 120; i++) {
    std::string d = fmt::format("{}/d{}", dirs[rng() % dirs.size()], i);
    MakeDirs(d);
    dirs.push_back(d);
    for (int j = 0, n = static_cast<int>(rng() % 6); j < n; j++) {
      std::string f = fmt::format("{}/f{}", d, j);
      WriteFile(f, std::string(sizes[rng() % std::size(sizes)], 'q'));
      files.push_back(f);
      wantFiles++;
    }
  }
  for (int i = 0; i < 40; i++) {
    fs::create_hard_link(files[rng() % files.size()], fmt::format("{}/hl{}", dirs[rng() % dirs.size()], i));
  }
  for (int i = 0; i < 10; i++) {
    fs::create_symlink(files[rng() % files.size()], fmt::format("{}/sf{}", dirs[rng() % dirs.size()], i));
    fs::create_symlink(dirs[rng() % dirs.size()], fmt::format("{}/sd{}", dirs[rng() % dirs.size()], i));
    fs::create_symlink(root + "/nowhere", fmt::format("{}/sn{}", dirs[rng() % dirs.size()], i));
    wantFiles += 3;
  }
  fs::create_symlink(std::string(300, 'L'), root + "/long-target");  // not a fast symlink
  wantFiles++;
  WriteFile(root + "/sparse", "");
  fs::resize_file(root + "/sparse", 10'000'000);
  wantFiles++;
  // A folder whose listing needs several reads and a bigger buffer.
  for (int i = 0; i < 3000; i++) {
    WriteFile(fmt::format("{}/many/{:04}-{}", root, i, std::string(40, 'n')), "");
    wantFiles++;
  }
  std::string comb = root + "/comb";
  for (int level = 0; level < 150; level++) {
    for (int k = 0; k < 3; k++) MakeDirs(fmt::format("{}/leaf{}", comb, k));
    WriteFile(comb + "/f", "c");
    wantFiles++;
    comb += "/next";
  }

  auto du = RunProgram("du", {"-s", "-B512", "-x", root});
  if (!du) GTEST_SKIP() << "no GNU du: " << du.error().Message();
  const int64_t duBytes = std::stoll(du->StdoutBytes) * 512;

  // Subfolders opened relative to their parent (the usual way), by path
  // (once no more folders may be held open), and a mix of both.
  for (int held : {64, 0, 3}) {
    SCOPED_TRACE(held);
    Override limit(heldFolderLimit, held);
    SizeResult s = Size(Context::Background(), root);
    EXPECT_FALSE(s.Err);
    EXPECT_EQ(s.Bytes, duBytes);
    EXPECT_EQ(s.Files, wantFiles);
    TreeResult t = Tree(Context::Background(), root);
    ASSERT_NE(t.Tree.Root(), nullptr);
    EXPECT_EQ(t.Tree.Root()->Bytes(), duBytes);
    EXPECT_EQ(t.Tree.Root()->Files(), wantFiles);
    EXPECT_EQ(t.Tree.Root()->Errors(), 0);
    ExpectConsistent(*t.Tree.Root());
    EXPECT_GT(t.Tree.MemoryBytes(), 0u);
  }
}

// Walks at the same time share the worker threads; each must still see
// all of its own tree and nothing of the others'.
TEST(Walk, ConcurrentWalksStaySeparate) {
  TempDir tmp;
  MakeWide(tmp / "a", 150, 3);
  MakeWide(tmp / "b", 60, 5);
  const SizeResult wantA = Size(Context::Background(), tmp / "a");
  const SizeResult wantB = Size(Context::Background(), tmp / "b");
  ASSERT_EQ(wantA.Files, 450);
  ASSERT_EQ(wantB.Files, 300);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; round++) {
        const bool a = (i + round) % 2 == 0;
        const SizeResult& want = a ? wantA : wantB;
        const std::string root = a ? tmp / "a" : tmp / "b";
        SizeResult s = Size(Context::Background(), root);
        if (s.Err || s.Bytes != want.Bytes || s.Files != want.Files) wrong++;
        TreeResult t = Tree(Context::Background(), root);
        if (t.Err || !t.Tree.Root() || t.Tree.Root()->Bytes() != want.Bytes) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kirv::walk
