#include "apps/apps.hpp"

#include "apps/detail.hpp"

#include <algorithm>
#include <cerrno>

#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/dir.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "plist/plist.hpp"

namespace kirv::apps {

std::string App::FileName() const {
  std::string base = path::Base(Path);
  return base.substr(0, base.size() - path::Ext(base).size());
}

bool IsApple(std::string_view id) { return text::ToLower(id).starts_with("com.apple."); }

std::vector<CommandShape> CommandShapes() {
  CommandShape s;
  s.Source = "uninstall";
  // The bundle id is the one word a plan supplies here.
  s.Words = 4;
  s.Plain = {3};
  s.Build = [](const std::vector<std::string>& line, const std::string&) -> std::optional<std::vector<std::string>> {
    if (!ValidBundleID(line[3])) return std::nullopt;
    return std::vector<std::string>{"tccutil", "reset", "All", line[3]};
  };
  return {s};
}

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool ValidBundleID(std::string_view id) {
  if (id.empty() || id.size() > 255 || !asciiAlnum(id.front()) || id.find('.') == std::string_view::npos) return false;
  return std::ranges::all_of(id, [](char c) { return asciiAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

// A folder's entries sorted by name, each marked a folder only by its own
// type (a link to a folder is not one). The folder itself may be a link.
Result<std::vector<Entry>> readDir(const std::string& dir) {
  std::string target = dir;
  if (auto li = platform::Lstat(dir); li && li->IsSymlink()) target = KIRV_TRY(platform::RealPath(dir));
  return platform::ListFolder(target, dir);
}

namespace {

bool isBundle(const Entry& en) { return en.dir && text::ToLower(path::Ext(en.name)) == ".app"; }

// A string value, trimmed; a value holding a NUL counts as missing.
std::string plistString(const plist::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  const std::string& s = it->get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) return "";
  return text::TrimSpace(s);
}

App readBundle(const Context& ctx, const env::Host& host, std::string p) {
  App a;
  a.Path = std::move(p);
  if (Result<plist::Value> v = plist::ReadPlist(ctx, host, path::Join({a.Path, "Contents", "Info.plist"}))) {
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
