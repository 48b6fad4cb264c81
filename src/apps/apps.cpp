#include "apps/apps.hpp"

#include <algorithm>
#include <cerrno>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"

namespace kirv::apps {

std::string App::FileName() const {
  std::string base = path::Base(Path);
  return base.substr(0, base.size() - path::Ext(base).size());
}

bool IsApple(std::string_view id) { return text::ToLower(id).starts_with("com.apple."); }

bool ValidBundleID(std::string_view id) {
  return id.find('.') != std::string_view::npos && id.find('/') == std::string_view::npos &&
         id.find(' ') == std::string_view::npos && !id.starts_with('.');
}

namespace {

// Info.plist files take a few kilobytes; the bound keeps a planted file, or
// a link to a device, from filling the memory.
constexpr size_t maxPlist = size_t{1} << 20;

// The bytes of the property list at p, following links: a regular file of
// at most maxPlist bytes, read by the one reader of outside files, so that a
// named pipe in its place cannot hold the listing up.
Result<std::string> plistBytes(const std::string& p) {
  Result<std::string> bytes = platform::ReadFile(p, maxPlist);
  if (bytes) return bytes;
  const Error& err = bytes.error();
  if (err.Is(platform::ErrNotRegular) || err.Errno() == EISDIR)
    return Fail(Error::Newf("{} is not a readable property list: not a regular file", p));
  if (err.Is(platform::ErrTooLarge))
    return Fail(Error::Newf("{} is not a readable property list: larger than {} bytes", p, maxPlist));
  return bytes;
}

}  // namespace

Result<json::Value> ReadPlist(const Context& ctx, const env::Host& host, const std::string& p) {
  proc::Cmd cmd;
  cmd.Program = "plutil";
  cmd.Args = {"-convert", "json", "-o", "-", "-"};
  cmd.Input = KIRV_TRY(plistBytes(p));
  Result<proc::Output> out = host.Run(ctx, cmd);
  if (!out) {
    // plutil's own words when it gave some; else why it did not run or
    // end, still matching a cancellation.
    const proc::Output* o = proc::OutputOf(out.error());
    std::string why = o ? text::TrimSpace(o->StderrBytes) : "";
    if (why.empty()) why = out.error().Message();
    return Fail(Error::WithCauses(fmt::format("{} is not a readable property list: {}", p, why), {out.error()}));
  }
  Result<json::Value> v = json::Parse(out->StdoutBytes);
  if (v && !v->is_object()) v = Fail(Error::New("the property list is not a dictionary"));
  if (!v) return Fail(v.error().Wrapf("{} is not a dictionary", p));
  return v;
}

namespace {

struct Entry {
  std::string name;
  bool dir = false;
};

// A folder's entries sorted by name, each marked a folder only by its own
// type (a link to a folder is not one). The folder itself may be a link.
Result<std::vector<Entry>> readDir(const std::string& dir) {
  std::string target = dir;
  if (auto li = platform::Lstat(dir); li && li->IsSymlink()) target = KIRV_TRY(platform::RealPath(dir));
  int fd = KIRV_TRY(platform::OpenDir(target));
  platform::DirReader r;
  Status st = r.ReadAll(fd);
  std::vector<Entry> out;
  for (size_t i = 0; st && i < r.Count(); i++) {
    platform::EntryType t = r.Type(i);
    if (t == platform::EntryType::kUnknown) {
      if (auto fi = platform::LstatAt(fd, r.Name(i)); fi && fi->IsDir()) t = platform::EntryType::kDir;
    }
    out.push_back({std::string(r.NameView(i)), t == platform::EntryType::kDir});
  }
  (void)platform::CloseDir(fd);
  if (!st) return Fail(st.error().Wrapf("readdirent {}", dir));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

bool isBundle(const Entry& en) { return en.dir && text::ToLower(path::Ext(en.name)) == ".app"; }

// A string value, trimmed; a value holding a NUL counts as missing.
std::string plistString(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  const std::string& s = it->get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) return "";
  return text::TrimSpace(s);
}

App readBundle(const Context& ctx, const env::Host& host, std::string p) {
  App a;
  a.Path = std::move(p);
  if (Result<json::Value> v = ReadPlist(ctx, host, path::Join({a.Path, "Contents", "Info.plist"}))) {
    a.ID = plistString(*v, "CFBundleIdentifier");
    a.Name = plistString(*v, "CFBundleName");
    a.Executable = plistString(*v, "CFBundleExecutable");
    a.Version = plistString(*v, "CFBundleShortVersionString");
  }
  if (a.Name.empty()) a.Name = a.FileName();
  return a;
}

}  // namespace

Result<std::vector<App>> List(const Context& ctx, const env::Env& e) {
  std::vector<App> found;
  for (const std::string& d : e.Sys().AppDirs) {
    if (ctx.Err()) break;
    std::string dir = e.Expand(d);
    Result<std::vector<Entry>> entries = readDir(dir);
    if (!entries) {
      if (IsNotExist(entries.error())) continue;
      return Fail(entries.error());
    }
    for (const Entry& en : *entries) {
      if (ctx.Err()) break;
      if (!en.dir) continue;
      std::string p = path::Join({dir, en.name});
      if (isBundle(en)) {
        found.push_back(readBundle(ctx, e.Sys(), p));
        continue;
      }
      // One level deeper, for suites kept in a folder of their own; a
      // folder that cannot be read there is passed over.
      Result<std::vector<Entry>> inner = readDir(p);
      if (!inner) continue;
      for (const Entry& sub : *inner) {
        if (ctx.Err()) break;
        if (isBundle(sub)) found.push_back(readBundle(ctx, e.Sys(), path::Join({p, sub.name})));
      }
    }
  }
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return found;
}

}  // namespace kirv::apps
