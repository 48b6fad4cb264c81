#include <algorithm>
#include <unordered_map>

#include "base/glob.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "builtin/builtin.hpp"
#include "purge/purge.hpp"

namespace kirv::purge {
namespace {

std::string q(std::string_view s) { return text::Quote(s); }

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// idPattern, spelt out: groups of [a-z0-9]+ joined by single hyphens.
bool matchesID(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  char prev = '-';
  for (char c : id) {
    if (c == '-') {
      if (prev == '-') return false;
    } else if (!lowerAlnum(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Simple Unicode case folding for the letters the forbidden names use: ASCII
// folds as usual, and the long s and the Kelvin sign fold to s and k, as
// they do in every case-insensitive comparison of the platform.
std::u32string fold(std::string_view s) {
  std::u32string r = text::Runes(s);
  for (char32_t& c : r) {
    if (c >= U'A' && c <= U'Z')
      c = c - U'A' + U'a';
    else if (c == U'\u017F')
      c = U's';
    else if (c == U'\u212A')
      c = U'k';
  }
  return r;
}

bool isForbidden(std::string_view artifact) {
  const std::u32string f = fold(artifact);
  for (std::string_view name : forbidden)
    if (f == fold(name)) return true;
  return false;
}

}  // namespace

std::string Type::text(std::string_view lang) const {
  if (auto it = Explain.find(std::string(lang)); it != Explain.end()) {
    std::string t = text::TrimSpace(it->second);
    if (!t.empty()) return t;
  }
  auto en = Explain.find("en");
  return en == Explain.end() ? std::string() : text::TrimSpace(en->second);
}

bool Type::hasMarker(const std::vector<std::string>& names) const {
  for (const std::string& m : Markers)
    for (const std::string& name : names) {
      auto ok = glob::Match(m, name);
      if (ok && *ok) return true;
    }
  return false;
}

Status validate(const Type& t) {
  if (!matchesID(t.ID)) return Fail(Error::Newf("id {} must match {}", q(t.ID), idPattern));
  // Linked worktrees are offered under the source "purge:git-worktree"; a
  // type of that name would make its items look like worktree removals.
  if (t.ID == "git-worktree") return Fail(Error::Newf("id {} is reserved", q(t.ID)));
  if (t.Markers.empty()) return Fail(Error::New("markers is empty"));
  for (const std::string& m : t.Markers) {
    if (m.empty() || m.find('/') != std::string::npos)
      return Fail(Error::Newf("marker {} must be a name without \"/\"", q(m)));
    if (Status st = glob::ValidatePattern(m); !st) return Fail(st.error().Wrapf("marker {}", q(m)));
  }
  if (t.Artifacts.empty()) return Fail(Error::New("artifacts is empty"));
  for (const std::string& a : t.Artifacts) {
    if (a.empty() || a.find('/') != std::string::npos)
      return Fail(Error::Newf("artifact {} must be one folder name without \"/\"", q(a)));
    if (isForbidden(a)) return Fail(Error::Newf("artifact {} is not allowed", q(a)));
  }
  if (t.Risk != rules::kSafe && t.Risk != rules::kModerate)
    return Fail(Error::Newf("risk {} is not one of safe, moderate", q(t.Risk.Text())));
  auto en = t.Explain.find("en");
  if (en == t.Explain.end() || blank(en->second)) return Fail(Error::New("explain.en is missing"));
  return Ok();
}

Result<std::vector<Type>> loadTypes(const FileTree& tree) {
  std::vector<Type> all;
  std::unordered_map<std::string, std::string> first_file;
  KIRV_TRY(tree.Walk(".", [&](const std::string& file, bool is_dir) -> Status {
    if (is_dir || path::Ext(file) != ".yml") return Ok();
    std::vector<Type> types;
    if (auto st = yaml::UnmarshalFile(tree, file, &types); !st) return Fail(st.error().Wrap(file));
    for (size_t i = 0; i < types.size(); i++) {
      Type& t = types[i];
      if (auto st = validate(t); !st) return Fail(st.error().Wrapf("{}: type #{} {}", file, i + 1, q(t.ID)));
      auto [it, fresh] = first_file.emplace(t.ID, file);
      if (!fresh)
        return Fail(Error::Newf("{}: type {}: duplicate id, already defined in {}", file, q(t.ID), it->second));
      all.push_back(std::move(t));
    }
    return Ok();
  }));
  // The finder tries types in this order and the first one claims a shared
  // artifact name, so the order must not depend on how files were split.
  std::sort(all.begin(), all.end(), [](const Type& a, const Type& b) { return a.ID < b.ID; });
  return all;
}

Result<std::vector<Type>> embeddedTypes() {
  FileTree dir = KIRV_TRY(builtin::FS().Sub("purge"));
  return loadTypes(dir);
}

std::string TypeName(const Type*) { return "type"; }

Status Decode(const yaml::Node& n, Type* out) {
  return yaml::DecodeMapping(n, "type",
                             {
                                 yaml::Field("id", &out->ID),
                                 yaml::Field("markers", &out->Markers),
                                 yaml::Field("artifacts", &out->Artifacts),
                                 yaml::Field("risk", &out->Risk),
                                 yaml::Field("explain", &out->Explain),
                             });
}

}  // namespace kirv::purge
