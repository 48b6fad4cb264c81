// The walker: up to 8 workers share one stack of folders to read.
//
// Each folder is opened relative to its parent's descriptor and its entries
// are examined relative to its own, so no path is built for an entry (a
// path is only made for a progress event, and for the rare folder whose
// parent had to give its descriptor back early). Counts are summed per
// folder and added to the shared atomic totals once, when the folder is
// done. A tree's nodes and names go into arenas, one per worker, and a
// folder's children are one contiguous run of nodes.
#include "walk/walk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/dir.hpp"
#include "walk/detail.hpp"

namespace kirv::walk {

std::function<Time()> now = SystemNow;
std::function<Result<platform::FileInfo>(int dirfd, const char* name)> statAt = platform::LstatAt;
// Depth first, the folders held open are about the depth of the tree times
// the workers, so this is rarely reached.
int heldFolderLimit = 64;

namespace detail {

namespace {

// Workers per walk, the calling thread included.
constexpr int workerCount = 8;
// Least time between two progress events that are not final.
constexpr int64_t progressEvery = std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();

// Bump allocation in chunks that never move, so pointers into an arena stay
// valid until the arena (or whoever took its chunks) goes away.
class Arena {
 public:
  Arena(size_t first, size_t largest) : next_(first), largest_(largest) {}

  void* alloc(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (chunk_ == nullptr || at + n > cap_) {
      grow(n);
      at = 0;
    }
    used_ = at + n;
    return chunk_ + at;
  }

  // Gives back the end of the latest allocation.
  void shrink(size_t n) { used_ -= n; }

  // A NUL-terminated copy.
  const char* copy(std::string_view s) {
    char* p = static_cast<char*>(alloc(s.size() + 1, 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
  }

  // Hands every chunk over to out; reserved bytes are added to *bytes.
  void moveTo(std::vector<std::unique_ptr<char[]>>& out, size_t* bytes) {
    for (auto& c : chunks_) out.push_back(std::move(c));
    *bytes += reserved_;
    chunks_.clear();
    chunk_ = nullptr;
    cap_ = used_ = reserved_ = 0;
  }

 private:
  void grow(size_t n) {
    size_t size = std::max(n, next_);
    next_ = std::min(next_ * 2, largest_);
    chunks_.emplace_back(new char[size]);  // aligned for any fundamental type
    chunk_ = chunks_.back().get();
    cap_ = size;
    reserved_ += size;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t reserved_ = 0;
  size_t next_;
  size_t largest_;
};

// A folder waiting to be read or being read.
struct PendingFolder {
  PendingFolder* parent;  // nullptr for the root
  const char* name;       // NUL-terminated base name
  uint32_t nameLen;
  Node* node;  // the folder's node in a tree; nullptr for Size
  // Set by the folder's reader before any child is pushed, then fixed:
  // fd is the open folder; shared tells the children to open themselves
  // relative to it (else they open by path).
  int fd = -1;
  bool shared = false;
  // The reader's reference plus one per child that has not opened itself
  // yet; the last one out closes a shared fd.
  std::atomic<int> refs{1};

  PendingFolder(PendingFolder* p, const char* n, uint32_t len, Node* nd) : parent(p), name(n), nameLen(len), node(nd) {}
};

// A folder of a walk of Files: its path is its own, so that it can go as
// soon as its children have opened themselves.
struct FilesFolder : PendingFolder {
  std::string prefix;  // the folder's path and a "/": a child's path is prefix + name
  std::string own;     // the base name (the root's is empty)

  FilesFolder(PendingFolder* p, std::string pre, std::string name)
      : PendingFolder(p, nullptr, 0, nullptr), prefix(std::move(pre)), own(std::move(name)) {
    this->name = own.c_str();
    nameLen = static_cast<uint32_t>(own.size());
  }
  // The folder's own path, as a hook is given it.
  std::string path() const { return prefix.size() > 1 ? prefix.substr(0, prefix.size() - 1) : prefix; }
};

// Whether two names are one on a volume that ignores case and normalisation.
bool sameNameKey(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() == b.size() &&
      std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); }))
    return true;
  const bool ascii = std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && text::NameKey(a) == text::NameKey(b);
}

// (device, inode) pairs of the files with several links already counted:
// open addressing in one array, so recording a link allocates nothing but
// the occasional doubling.
class LinkSet {
 public:
  // True when the pair was not there yet (and is now).
  bool insert(uint64_t dev, uint64_t ino) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(dev, ino) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = {dev, ino, true};
        count_++;
        return true;
      }
      if (s.dev == dev && s.ino == ino) return false;
    }
  }

 private:
  struct Slot {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool used = false;
  };
  static size_t hash(uint64_t dev, uint64_t ino) {
    uint64_t h = (ino ^ (dev * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(h ^ (h >> 31));
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(64, slots_.size() * 2)));
    count_ = 0;
    for (const Slot& s : old)
      if (s.used) insert(s.dev, s.ino);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// What one worker owns while it takes part in a walk. The chunks of nodes
// and names stay small: each worker leaves a part-filled last chunk, and a
// folder that does not fit in what is left of a chunk starts a new one.
struct Task {
  int id = 0;  // 0 for the calling thread
  platform::DirReader reader;
  Arena folders{16 * 1024, 256 * 1024};
  Arena names{1024, 32 * 1024};
  Arena nodes{64 * sizeof(Node), 1024 * sizeof(Node)};
};

// The path a child's name is appended to: Go's filepath.Join(root, name)
// is the cleaned root, a slash and the name ("." vanishes, "/" keeps one).
std::string childPrefix(const std::string& root) {
  std::string c = path::Clean(root);
  if (c == ".") return "";
  if (c == "/") return c;
  return c + "/";
}

// prefix followed by the names from the top down to leaf, slash-separated.
// up(x) is x's parent, or nullptr when that parent is the root.
template <typename T, typename Up, typename NameOf>
std::string joinUp(std::string_view prefix, const T* leaf, Up up, NameOf nameOf) {
  size_t len = prefix.size();
  size_t depth = 0;
  for (const T* p = leaf; p != nullptr; p = up(p)) {
    len += nameOf(p).size();
    depth++;
  }
  len += depth - 1;
  std::string out(len, '/');
  std::memcpy(out.data(), prefix.data(), prefix.size());
  size_t end = len;
  for (const T* p = leaf; p != nullptr; p = up(p)) {
    std::string_view n = nameOf(p);
    end -= n.size();
    std::memcpy(out.data() + end, n.data(), n.size());
    if (end > prefix.size()) end--;  // the slash before this name
  }
  return out;
}

}  // namespace

// A tree costs a node and a name per entry; keep the node this small.
static_assert(sizeof(Node) <= 56);

struct RootInfo {
  std::string path;    // as given
  std::string prefix;  // see childPrefix
};

struct TreeStore {
  RootInfo root;
  Node* top = nullptr;
  std::vector<std::unique_ptr<char[]>> chunks;
  size_t memory = 0;
};

struct Walker {
  Walker(const Context& c, const Progress& p, const std::string& path, uint64_t device, TreeStore* s)
      : ctx(c),
        progress(p),
        rootPath(path),
        prefix(childPrefix(path)),
        dev(device),
        store(s),
        heldLimit(heldFolderLimit) {}

  const Context& ctx;
  const Progress& progress;
  const std::string& rootPath;
  const FilesHooks* filesHooks = nullptr;  // set for Files
  const std::string prefix;
  const uint64_t dev;
  TreeStore* const store;  // set for Tree
  const int heldLimit;

  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> files{0};
  std::atomic<int64_t> errs{0};
  std::atomic<int> heldFds{0};

  std::mutex linkMu;
  LinkSet links;  // guarded by linkMu

  std::mutex progressMu;  // serialises callbacks
  std::atomic<int64_t> nextEvent{0};

  std::mutex queueMu;
  std::condition_variable queueCV;    // a job was pushed, or pending reached 0
  std::condition_variable doneCV;     // outstanding reached 0
  std::vector<PendingFolder*> stack;  // guarded by queueMu, and so is what follows
  int64_t pending = 0;                // jobs pushed and not finished
  int workers = 1;                    // the calling thread, plus pool tasks asked for
  int waiting = 0;                    // workers waiting in pop
  int outstanding = 0;                // pool tasks asked for and not ended

  std::mutex storeMu;  // guards store's chunks

  std::atomic<int> nextTask{1};      // the id of the next pool task
  std::mutex refusedMu;              // guards what follows
  std::vector<std::string> refused;  // Files: the folders the system refused
  std::optional<Error> rootErr;      // Files: why the root could not be read

  // --- the job stack ---

  void push(PendingFolder* f) {
    bool more = false;
    {
      std::lock_guard lock(queueMu);
      stack.push_back(f);
      pending++;
      if (waiting > 0) {
        queueCV.notify_one();
      } else if (stack.size() > 1 && workers < workerCount) {
        // Work piles up and nobody is idle: ask for one more worker. A walk
        // of a few folders never leaves the calling thread.
        workers++;
        outstanding++;
        more = true;
      }
    }
    if (more) WorkerPool::shared().submit(&poolTask, this);
  }

  PendingFolder* pop() {
    std::unique_lock lock(queueMu);
    while (stack.empty() && pending > 0) {
      waiting++;
      queueCV.wait(lock);
      waiting--;
    }
    if (stack.empty()) return nullptr;
    PendingFolder* f = stack.back();
    stack.pop_back();
    return f;
  }

  void finish() {
    std::lock_guard lock(queueMu);
    if (--pending == 0) queueCV.notify_all();
  }

  // --- workers ---

  static void poolTask(void* arg) {
    auto* w = static_cast<Walker*>(arg);
    {
      Task t;
      t.id = w->nextTask.fetch_add(1, std::memory_order_relaxed);
      w->work(t);
      w->handOver(t);
    }
    std::lock_guard lock(w->queueMu);
    // Notified under the lock: the walk may end as soon as it is released.
    if (--w->outstanding == 0) w->doneCV.notify_all();
  }

  void work(Task& t) {
    while (PendingFolder* f = pop()) {
      // After a cancellation the remaining jobs are only drained.
      if (!ctx.Done()) {
        readDir(t, f);
      } else {
        release(f->parent, nullptr);
        if (filesHooks != nullptr) release(f, nullptr);  // never read: it goes
      }
      finish();
    }
  }

  // The calling thread's share: work until the stack is empty, then take
  // back the pool tasks that never started and wait for the others.
  void runAll(Task& t) {
    work(t);
    size_t revoked = WorkerPool::shared().revoke(this);
    std::unique_lock lock(queueMu);
    outstanding -= static_cast<int>(revoked);
    doneCV.wait(lock, [&] { return outstanding == 0; });
  }

  void handOver(Task& t) {
    if (store == nullptr) return;
    std::lock_guard lock(storeMu);
    t.nodes.moveTo(store->chunks, &store->memory);
    t.names.moveTo(store->chunks, &store->memory);
  }

  // Drops one reference to f; the last one closes a descriptor that f kept
  // for its children. errNode is f's node when the caller is f's reader,
  // the only task that may write it.
  // A folder of Files goes with its last reference (but the root, which
  // the walk's caller holds).
  void release(PendingFolder* f, Node* errNode) {
    if (f == nullptr || f->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (f->shared) {
      heldFds.fetch_sub(1, std::memory_order_relaxed);
      if (!platform::CloseDir(f->fd)) {
        errs.fetch_add(1, std::memory_order_relaxed);
        if (errNode != nullptr) errNode->errors_++;
      }
    }
    if (filesHooks != nullptr && f->parent != nullptr) delete static_cast<FilesFolder*>(f);
  }

  bool firstLink(uint64_t d, uint64_t ino) {
    std::lock_guard lock(linkMu);
    return links.insert(d, ino);
  }

  std::string pathOf(const PendingFolder* f) const {
    if (f->parent == nullptr) return rootPath;
    return joinUp(
        prefix, f, [](const PendingFolder* x) { return x->parent->parent == nullptr ? nullptr : x->parent; },
        [](const PendingFolder* x) { return std::string_view(x->name, x->nameLen); });
  }

  // --- reading one folder ---

  void readDir(Task& t, PendingFolder* f) {
    if (filesHooks != nullptr) return readFiles(t, static_cast<FilesFolder*>(f));
    Node* n = f->node;
    Result<int> opened = f->parent == nullptr ? platform::OpenDir(rootPath)
                         : f->parent->shared  ? platform::OpenDirAt(f->parent->fd, f->name)
                                              : platform::OpenDir(pathOf(f));
    release(f->parent, nullptr);
    if (!opened) {
      errs.fetch_add(1, std::memory_order_relaxed);
      if (n != nullptr) n->errors_++;
      f->refs.store(0, std::memory_order_relaxed);
      return;
    }
    int fd = *opened;
    f->fd = fd;
    if (heldFds.fetch_add(1, std::memory_order_relaxed) < heldLimit)
      f->shared = true;
    else
      heldFds.fetch_sub(1, std::memory_order_relaxed);

    int64_t addBytes = 0, addFiles = 0, addErrs = 0;
    if (!t.reader.ReadAll(fd)) addErrs++;
    size_t count = t.reader.Count();
    Node* slots = n != nullptr ? static_cast<Node*>(t.nodes.alloc(count * sizeof(Node), alignof(Node))) : nullptr;
    size_t kept = 0;
    bool stopped = false;
    for (size_t i = 0; i < count; i++) {
      if (ctx.Done()) {
        stopped = true;
        break;
      }
      const char* name = t.reader.Name(i);
      Result<platform::FileInfo> fi = statAt(fd, name);
      if (!fi) {
        addErrs++;
        continue;
      }
      if (fi->Dev != dev) continue;  // another volume mounted here
      const int64_t b = fi->Blocks * 512;
      const bool dir = fi->IsDir();
      bool counted = true;
      if (dir) {
        addBytes += b;
      } else if (fi->Nlink > 1 && !firstLink(fi->Dev, fi->Ino)) {
        counted = false;
      } else {
        addFiles++;
        addBytes += b;
      }
      std::string_view nameView = t.reader.NameView(i);
      Node* c = nullptr;
      const char* keptName = nullptr;
      if (n != nullptr) {
        c = new (&slots[kept++]) Node;
        keptName = t.names.copy(nameView);
        c->name_ = keptName;
        c->nameLen_ = static_cast<uint16_t>(nameView.size());
        c->bytes_ = counted ? b : 0;
        c->files_ = !dir && counted ? 1 : 0;
        c->isDir_ = dir;
        c->up_.parent = n;
      }
      if (dir) {
        if (keptName == nullptr) keptName = t.folders.copy(nameView);
        void* mem = t.folders.alloc(sizeof(PendingFolder), alignof(PendingFolder));
        auto* child = new (mem) PendingFolder(f, keptName, static_cast<uint32_t>(nameView.size()), c);
        f->refs.fetch_add(1, std::memory_order_relaxed);
        push(child);
      }
    }
    if (n != nullptr) {
      t.nodes.shrink((count - kept) * sizeof(Node));
      n->children_ = slots;
      n->count_ = static_cast<uint32_t>(kept);
    }
    if (!f->shared && !platform::CloseDir(fd)) addErrs++;

    bytes.fetch_add(addBytes, std::memory_order_relaxed);
    files.fetch_add(addFiles, std::memory_order_relaxed);
    if (addErrs > 0) {
      errs.fetch_add(addErrs, std::memory_order_relaxed);
      if (n != nullptr) n->errors_ += addErrs;
    }
    release(f, n);
    if (!stopped) emit(f);
  }

  // --- the files of Files ---

  // A folder that could not be opened or listed: the root's failure is the
  // walk's; below it, one the caller would have left out anyway is passed
  // over, and a refusal is recorded.
  void unread(const FilesFolder* f, const Error& err) {
    if (f->parent == nullptr) {
      std::lock_guard lock(refusedMu);
      rootErr = err;
      return;
    }
    const std::string p = f->path();
    if (filesHooks->SkipListed && filesHooks->SkipListed(p, Listing(nullptr, -1, p))) return;
    if (!IsPermission(err)) return;
    std::lock_guard lock(refusedMu);
    refused.push_back(p);
  }

  void readFiles(Task& t, FilesFolder* f) {
    const bool top = f->parent == nullptr;
    Result<int> opened = top                 ? platform::OpenDir(rootPath)
                         : f->parent->shared ? platform::OpenDirAt(f->parent->fd, f->name)
                                             : platform::OpenDir(f->path());
    release(f->parent, nullptr);
    Status listed = Ok();
    if (opened && !top) {
      // A folder on which another file system is mounted is not entered.
      auto fi = platform::Fstat(*opened);
      if (!fi || fi->Dev != dev) {
        (void)platform::CloseDir(*opened);
        release(f, nullptr);
        return;
      }
    }
    if (opened) listed = t.reader.ReadAll(*opened);
    if (!opened || !listed) {
      if (opened) (void)platform::CloseDir(*opened);
      unread(f, opened ? listed.error() : opened.error());
      release(f, nullptr);
      return;
    }
    const int fd = *opened;
    if (!top && filesHooks->SkipListed && filesHooks->SkipListed(f->path(), Listing(&t.reader, fd, f->path()))) {
      (void)platform::CloseDir(fd);
      release(f, nullptr);
      return;
    }
    f->fd = fd;
    if (heldFds.fetch_add(1, std::memory_order_relaxed) < heldLimit)
      f->shared = true;
    else
      heldFds.fetch_sub(1, std::memory_order_relaxed);

    for (size_t i = 0, count = t.reader.Count(); i < count; i++) {
      if (ctx.Done()) break;
      platform::EntryType type = t.reader.Type(i);
      if (type == platform::EntryType::kSymlink || type == platform::EntryType::kOther) continue;
      const char* name = t.reader.Name(i);
      std::optional<platform::FileInfo> info;
      if (type == platform::EntryType::kUnknown) {
        // The file system did not say: only the metadata tells.
        Result<platform::FileInfo> got = statAt(fd, name);
        if (!got) continue;
        info = *got;
        type = platform::EntryTypeOf(*got);
      }
      if (type == platform::EntryType::kDir) {
        std::string full = f->prefix + name;
        if (filesHooks->Skip && filesHooks->Skip(full)) continue;
        full += '/';
        auto* child = new FilesFolder(f, std::move(full), name);
        f->refs.fetch_add(1, std::memory_order_relaxed);
        push(child);
      } else if (type == platform::EntryType::kRegular && filesHooks->File) {
        if (!info) {
          Result<platform::FileInfo> got = statAt(fd, name);
          if (!got) continue;  // gone or unreadable since the listing
          info = *got;
        }
        // The listing may be out of date: a link put in a file's place is
        // not followed.
        if (!info->IsRegular() || info->Dev != dev) continue;
        filesHooks->File(FileFound{f->prefix, t.reader.NameView(i), *info, t.id});
      }
    }
    if (!f->shared) (void)platform::CloseDir(fd);
    release(f, nullptr);
  }

  // --- progress ---

  // A progress event; f is the folder just read, nullptr for the final one.
  void emit(const PendingFolder* f) {
    if (!progress) return;
    const bool final = f == nullptr;
    const int64_t t = UnixNano(now());
    if (!final && t < nextEvent.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(progressMu);
    if (!final && t < nextEvent.load(std::memory_order_relaxed)) return;
    nextEvent.store(t + progressEvery, std::memory_order_relaxed);
    Event e{final ? rootPath : pathOf(f), files.load(), bytes.load(), errs.load()};
    progress(e);
  }

  // --- the start of a walk ---

  // Counts the root (examined as fi) and, when it is a folder, everything
  // below it. node is the root's node for Tree.
  void run(const platform::FileInfo& fi, Node* node, Task& t) {
    bytes.store(fi.Blocks * 512);
    if (fi.IsDir()) {
      PendingFolder root(nullptr, "", 0, node);
      push(&root);
      runAll(t);
    } else {
      files.store(1);
      if (node != nullptr) node->files_ = 1;
    }
    emit(nullptr);
  }

  // --- totalling a tree ---

  // Adds every folder's children into it and sorts them, deepest folders
  // first. Sorting moves nodes, so the grandchildren's parent links are set
  // again. Iterative: a tree may be far deeper than the stack allows.
  static void total(Node* top) {
    std::vector<Node*> order;  // folders with children, parents before children
    std::vector<Node*> todo{top};
    while (!todo.empty()) {
      Node* x = todo.back();
      todo.pop_back();
      if (x->count_ == 0) continue;
      order.push_back(x);
      for (uint32_t i = 0; i < x->count_; i++) todo.push_back(&x->children_[i]);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      Node* x = *it;
      std::span<Node> kids(x->children_, x->count_);
      for (const Node& c : kids) {
        x->bytes_ += c.bytes_;
        x->files_ += c.files_;
        x->errors_ += c.errors_;
      }
      std::sort(kids.begin(), kids.end(), [](const Node& a, const Node& b) {
        if (a.bytes_ != b.bytes_) return a.bytes_ > b.bytes_;
        return a.Name() < b.Name();  // names differ within a folder
      });
      for (Node& c : kids)
        for (uint32_t i = 0; i < c.count_; i++) c.children_[i].up_.parent = &c;
    }
  }

  static SizeResult size(const Context& ctx, const std::string& path, const Progress& progress) {
    Result<platform::FileInfo> fi = platform::Lstat(path);
    if (!fi) return {0, 0, fi.error()};
    Walker w(ctx, progress, path, fi->Dev, nullptr);
    Task t;
    w.run(*fi, nullptr, t);
    return {w.bytes.load(), w.files.load(), ctx.Err()};
  }

  static TreeResult tree(const Context& ctx, const std::string& path, const Progress& progress) {
    Result<platform::FileInfo> fi = platform::Lstat(path);
    if (!fi) return {SizeTree(), fi.error()};
    SizeTree out;
    out.store_ = std::make_unique<TreeStore>();
    TreeStore* s = out.store_.get();
    s->root = {path, childPrefix(path)};
    Walker w(ctx, progress, path, fi->Dev, s);
    Task t;
    std::string base = path::Base(path);
    Node* top = new (t.nodes.alloc(sizeof(Node), alignof(Node))) Node;
    top->name_ = t.names.copy(base);
    top->nameLen_ = static_cast<uint16_t>(std::min<size_t>(base.size(), UINT16_MAX));
    top->bytes_ = fi->Blocks * 512;
    top->isDir_ = fi->IsDir();
    top->isRoot_ = true;
    top->up_.root = &s->root;
    s->top = top;
    w.run(*fi, top, t);
    w.handOver(t);
    total(top);
    return {std::move(out), ctx.Err()};
  }
};

}  // namespace detail

bool Listing::Holds(std::string_view name) const {
  if (entries_ == nullptr) return platform::Lstat(std::string(path_) + "/" + std::string(name)).has_value();
  bool other = false;
  for (size_t i = 0; i < entries_->Count(); i++) {
    std::string_view n = entries_->NameView(i);
    if (n == name) return true;
    other = other || detail::sameNameKey(n, name);
  }
  // Only the volume knows whether it takes the other spelling for this one.
  return other && platform::LstatAt(fd_, std::string(name).c_str()).has_value();
}

std::string FileFound::Path() const { return std::string(Folder) + std::string(Name); }

FilesResult Files(const Context& ctx, const std::string& root, const FilesHooks& hooks) {
  Result<platform::FileInfo> fi = platform::Lstat(root);
  if (!fi) return {{}, fi.error()};
  if (!fi->IsDir()) return {{}, ctx.Err()};
  const Progress none;
  detail::Walker w(ctx, none, root, fi->Dev, nullptr);
  w.filesHooks = &hooks;
  detail::FilesFolder top(nullptr, detail::childPrefix(root), "");
  detail::Task t;
  w.push(&top);
  w.runAll(t);
  FilesResult out;
  out.Refused = std::move(w.refused);
  out.Err = w.rootErr ? w.rootErr : ctx.Err();
  return out;
}

std::string Node::Path() const {
  if (isRoot_) return up_.root->path;
  const Node* top = this;
  while (!top->isRoot_) top = top->up_.parent;
  return detail::joinUp(
      top->up_.root->prefix, this, [](const Node* x) { return x->up_.parent->isRoot_ ? nullptr : x->up_.parent; },
      [](const Node* x) { return x->Name(); });
}

SizeTree::SizeTree() = default;
SizeTree::SizeTree(SizeTree&&) noexcept = default;
SizeTree& SizeTree::operator=(SizeTree&&) noexcept = default;
SizeTree::~SizeTree() = default;

const Node* SizeTree::Root() const { return store_ ? store_->top : nullptr; }
size_t SizeTree::MemoryBytes() const { return store_ ? store_->memory : 0; }

SizeResult Size(const Context& ctx, const std::string& path, const Progress& progress) {
  return detail::Walker::size(ctx, path, progress);
}

TreeResult Tree(const Context& ctx, const std::string& path, const Progress& progress) {
  return detail::Walker::tree(ctx, path, progress);
}

}  // namespace kirv::walk
