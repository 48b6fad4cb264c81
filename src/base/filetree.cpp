/*
 * Builds a read-only folder tree in memory from slash-separated names and answers reads, listings
 * and walks on it. Both factories gather their input into one sorted map of sources and hand it to
 * build, which links mutable nodes, reports name clashes and freezes the result into const
 * entries. The reading methods resolve a name through lookup first. Shared pointers hold the
 * entries, so a subtree reuses those of its parent instead of copying them.
 */
#include "base/filetree.hpp"

#include <cerrno>

#include "base/text.hpp"

namespace kirv {

FileTree::FileTree() {
  auto root = std::make_shared<Entry>();
  root->is_dir = true;
  root_ = std::move(root);
}

// Splits at each slash and refuses an empty, "." or ".." element, so "/a", "a/" and "a//b" all
// fail: each leaves an empty piece. Only a bare "." names the root.
bool FileTree::ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<FileTree> FileTree::FromFiles(const std::map<std::string, std::string>& files) {
  std::map<std::string, FileSource> sources;
  for (const auto& [name, data] : files) sources[name].owned = data;
  return build(std::move(sources));
}

Result<FileTree> FileTree::build(std::map<std::string, FileSource> files) {
  // Built mutable, then frozen behind const pointers.
  struct Building {
    bool is_dir = true;
    FileSource source;
    std::map<std::string, std::shared_ptr<Building>> children;
  };
  auto root = std::make_shared<Building>();
  for (auto& [name, source] : files) {
    // The root is a folder from the start, so "." cannot name a file.
    if (name == "." || !ValidPath(name)) return Fail(Error::Path("open", name, EINVAL));
    Building* dir = root.get();
    std::string_view rest = name;
    for (;;) {
      size_t slash = rest.find('/');
      std::string elem(rest.substr(0, slash));
      // Indexing inserts a null pointer for a new name, so a null child means nothing is there
      // yet.
      auto& child = dir->children[elem];
      if (slash == std::string_view::npos) {
        // A later folder of the same name finds this file and fails below.
        if (child) return Fail(Error::Path("open", name, EEXIST));
        child = std::make_shared<Building>();
        child->is_dir = false;
        child->source = std::move(source);
        break;
      }
      if (!child) child = std::make_shared<Building>();
      // The map yields "a" before "a/b", so that clash is met here, with "a" already a file.
      if (!child->is_dir) return Fail(Error::Path("open", name, ENOTDIR));
      dir = child.get();
      rest.remove_prefix(slash + 1);
    }
  }
  std::function<std::shared_ptr<const Entry>(Building&)> freeze = [&](Building& b) {
    auto e = std::make_shared<Entry>();
    e->is_dir = b.is_dir;
    // The view is taken once the bytes sit where they stay.
    e->owned = std::move(b.source.owned);
    // A null data pointer, not a zero length, marks a source that came with its own bytes.
    e->data = b.source.view.data() != nullptr ? b.source.view : std::string_view(e->owned);
    e->packed = b.source.packed;
    for (auto& [n, c] : b.children) e->children.emplace(n, freeze(*c));
    return std::shared_ptr<const Entry>(std::move(e));
  };
  return FileTree(freeze(*root));
}

namespace {

// Gives empty data a non-null pointer, which build takes to mean that a view was set.
std::string_view viewOf(const unsigned char* p, size_t n) {
  // A table's empty file may have no bytes at all; it is still a file.
  static constexpr char none[1] = {};
  return n == 0 ? std::string_view(none, 0) : std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Every command loads the built-in files at start, so the tree points into
// the build's tables instead of copying them: a file's bytes are touched only
// when someone reads it (the rule files, by their packed forms alone).
Result<FileTree> FileTree::FromEmbedded(const EmbeddedFile* files, const EmbeddedFile* packed) {
  std::map<std::string, FileSource> sources;
  // A null table is skipped, and a null Name ends one. The views point at the table's data, which
  // must outlive the tree.
  for (const EmbeddedFile* f = files; f != nullptr && f->Name != nullptr; f++)
    sources[std::string(reinterpret_cast<const char*>(f->Name), f->NameSize)].view = viewOf(f->Data, f->Size);
  for (const EmbeddedFile* f = packed; f != nullptr && f->Name != nullptr; f++) {
    auto it = sources.find(std::string(reinterpret_cast<const char*>(f->Name), f->NameSize));
    // A packed form whose name is not among the files is dropped.
    if (it != sources.end()) it->second.packed = viewOf(f->Data, f->Size);
  }
  return build(std::move(sources));
}

std::optional<std::string_view> FileTree::Packed(std::string_view name) const {
  auto e = lookup("open", name);
  // A failed lookup, a folder and an absent or zero-length packed form all come back as nullopt.
  if (!e || (*e)->is_dir || (*e)->packed.empty()) return std::nullopt;
  return std::string_view((*e)->packed);
}

// Walks down from the root one element at a time. The returned pointer is borrowed and lives only
// as long as the entries do.
Result<const FileTree::Entry*> FileTree::lookup(std::string_view op, std::string_view name) const {
  if (!ValidPath(name)) return Fail(Error::Path(op, name, EINVAL));
  const Entry* e = root_.get();
  if (name == ".") return e;
  std::string_view rest = name;
  for (;;) {
    size_t slash = rest.find('/');
    // Tested before the descent, so going below a file gives ENOTDIR, not ENOENT.
    if (!e->is_dir) return Fail(Error::Path(op, name, ENOTDIR));
    auto it = e->children.find(std::string(rest.substr(0, slash)));
    if (it == e->children.end()) return Fail(Error::Path(op, name, ENOENT));
    e = it->second.get();
    if (slash == std::string_view::npos) return e;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::string> FileTree::ReadFile(std::string_view name) const {
  const Entry* e = KIRV_TRY(lookup("open", name));
  if (e->is_dir) return Fail(Error::Path("read", name, EISDIR));
  return std::string(e->data);
}

Result<std::vector<FileTree::DirEntry>> FileTree::ReadDir(std::string_view name) const {
  const Entry* e = KIRV_TRY(lookup("open", name));
  if (!e->is_dir) return Fail(Error::Path("readdir", name, ENOTDIR));
  std::vector<DirEntry> out;
  out.reserve(e->children.size());
  for (const auto& [n, c] : e->children) out.push_back(DirEntry{n, c->is_dir});
  return out;
}

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  const Entry* e = KIRV_TRY(lookup("open", dir));
  if (!e->is_dir) return Fail(Error::Path("open", dir, ENOTDIR));
  if (dir == ".") return *this;
  // Share the folder's entry with this tree: find the owning pointer.
  std::shared_ptr<const Entry> sub = root_;
  std::string_view rest = dir;
  for (;;) {
    size_t slash = rest.find('/');
    // The lookup above has already found each of these names, so at() does not throw.
    sub = sub->children.at(std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return FileTree(std::move(sub));
}

// Calls fn on a folder before its contents; the first failure ends the whole walk and is returned.
Status FileTree::walkEntry(const std::string& path, const Entry& e, const WalkFunc& fn) {
  KIRV_TRY(fn(path, e.is_dir));
  if (!e.is_dir) return Ok();
  // Children of "." are reported as "a"; ValidPath would refuse "./a".
  for (const auto& [n, c] : e.children) KIRV_TRY(walkEntry(path == "." ? n : path + "/" + n, *c, fn));
  return Ok();
}

Status FileTree::Walk(std::string_view root, const WalkFunc& fn) const {
  const Entry* e = KIRV_TRY(lookup("open", root));
  return walkEntry(std::string(root), *e, fn);
}

}  // namespace kirv
