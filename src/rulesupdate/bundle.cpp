/*
 * Turns the text of a rule bundle into a checked Bundle, and orders the dotted version numbers
 * that bundles and programs carry. Check drives the decoding: it parses the JSON, fills the Bundle
 * field by field, then tests versions, creation time and file names before the three rule loaders
 * see any file text. The first failure ends the work and is returned. Nothing here keeps state
 * between calls, and the signature is not looked at.
 */
#include <algorithm>
#include <charconv>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protect/protect.hpp"
#include "purge/purge.hpp"
#include "rules/rules.hpp"
#include "rulesupdate/detail.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::rulesupdate {
namespace {

std::string q(std::string_view s) { return text::Quote(s); }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '.' || c == '_' || c == '-';
}

// A rule file name: ^[A-Za-z0-9][A-Za-z0-9._-]*\.yml$. No "/" and no
// leading ".", so a bundle cannot name a file outside its part's folder.
bool validFileName(std::string_view n) {
  constexpr std::string_view ext = ".yml";
  // At least one character must stand before the extension, so ".yml" alone is refused and n[0]
  // below is never part of it.
  if (n.size() < ext.size() + 1 || !n.ends_with(ext)) return false;
  if (n[0] == '.' || n[0] == '_' || n[0] == '-' || !nameChar(n[0])) return false;
  // The first character and the extension are already checked, so only the middle is left: for
  // "apps.yml" that is 8 - 4 - 1 = 3 characters, "pps".
  for (char c : n.substr(1, n.size() - ext.size() - 1))
    if (!nameChar(c)) return false;
  return true;
}

// Go's strconv.Atoi, with any failure read as 0.
int64_t numberOr0(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // from_chars accepts a minus sign of its own, so without this loop "--5" would lose one sign
  // above and still parse.
  for (char c : s)
    if (!digit(c)) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Digits too large for int64_t end here and read as 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return negative ? -n : n;
}

// A part of the bundle: an object from file name to file text.
Status decodeFiles(json::ObjectReader& r, std::string_view key, std::map<std::string, std::string>* out) {
  const json::Value* v = r.Find(key);
  // An absent or null part is no error at this point; the map stays empty, and Check refuses it
  // later with a message naming the part.
  if (v == nullptr || v->is_null()) return Ok();
  const std::string path = r.FieldPath(key);
  if (!v->is_object()) return Fail(json::TypeError(*v, path, "map[string]string"));
  for (const auto& [name, text] : v->items()) {
    if (!text.is_string()) return Fail(json::TypeError(text, path + "." + name, "string"));
    (*out)[name] = text.get<std::string>();
  }
  return Ok();
}

// hasCreated is set only after a non-zero time has parsed, which lets Check tell a missing time
// from b->Created's default value.
Status decodeBundle(const json::Value& doc, Bundle* b, bool* hasCreated) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(doc, ""));
  KIRV_TRY(r.Optional("version", &b->Version));
  if (const json::Value* v = r.Find("created"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return Fail(json::TypeError(*v, r.FieldPath("created"), "time.Time"));
    // The zero time is a time never set: the bundle has no creation time.
    if (!timefmt::IsZeroRFC3339(v->get<std::string>())) {
      b->Created = KIRV_TRY(timefmt::ParseRFC3339(v->get<std::string>()));
      *hasCreated = true;
    }
  }
  KIRV_TRY(r.Optional("min_kirv", &b->MinKirv));
  KIRV_TRY(decodeFiles(r, "cleaners", &b->Cleaners));
  KIRV_TRY(decodeFiles(r, "protect", &b->Protect));
  KIRV_TRY(decodeFiles(r, "purge", &b->Purge));
  // Must stay after the last lookup: Done refuses the keys that were not asked for above.
  return r.Done();
}

const std::map<std::string, std::string>& part(const Bundle& b, std::string_view name) {
  if (name == "cleaners") return b.Cleaners;
  if (name == "protect") return b.Protect;
  // Every name other than the first two lands here, so a new entry in Parts needs its own branch.
  return b.Purge;
}

}  // namespace

bool validVersion(std::string_view v) {
  std::vector<std::string> parts = text::Split(v, ".");
  if (parts.empty() || parts.size() > 4) return false;
  for (const std::string& p : parts) {
    // Nine digits at most keep each part far inside int64_t, so numberOr0 cannot overflow on a
    // version that passed.
    if (p.empty() || p.size() > 9) return false;
    for (char c : p)
      if (!digit(c)) return false;
  }
  return true;
}

Result<Bundle::Trees> Bundle::FS() const {
  auto tree = [](std::string_view name, const std::map<std::string, std::string>& files) -> Result<FileTree> {
    auto t = FileTree::FromFiles(files);
    if (!t) return Fail(t.error().Wrap(name));
    return *t;
  };
  Trees t;
  t.Cleaners = KIRV_TRY(tree("cleaners", Cleaners));
  t.Protect = KIRV_TRY(tree("protect", Protect));
  t.Purge = KIRV_TRY(tree("purge", Purge));
  return t;
}

Result<Bundle> Check(std::string_view data) {
  // ParseFirst tolerates text after the first document, so a fault inside the object is reported
  // ahead of trailing data.
  auto doc = json::ParseFirst(data);
  if (!doc) return Fail(doc.error().Wrap("not a rule bundle"));
  Bundle b;
  bool hasCreated = false;
  if (Status st = decodeBundle(*doc, &b, &hasCreated); !st) return Fail(st.error().Wrap("not a rule bundle"));
  // The signature covers the exact bytes, so whatever follows the object
  // would be signed yet never read; a bundle is one document and nothing else.
  if (!json::Parse(data)) return Fail(Error::New("not a rule bundle: more data after the JSON document"));

  if (!validVersion(b.Version))
    return Fail(Error::Newf("version {} must be dotted numbers like 2026.11.20", q(b.Version)));
  if (!hasCreated) return Fail(Error::New("created is missing"));
  if (!validVersion(b.MinKirv)) return Fail(Error::Newf("min_kirv {} must be a Kirv version like 1.2.0", q(b.MinKirv)));
  for (std::string_view name : Parts) {
    const auto& files = part(b, name);
    if (files.empty()) return Fail(Error::Newf("{} holds no files; a bundle carries every rule file", name));
    for (const auto& [file, _] : files)
      if (!validFileName(file)) return Fail(Error::Newf("{}: {} is not a rule file name like apps.yml", name, q(file)));
  }

  Bundle::Trees trees = KIRV_TRY(b.FS());
  // The loaders run only for their errors; their results are dropped and the caller gets the
  // decoded texts.
  if (auto r = rules::Load(trees.Cleaners); !r) return Fail(r.error().Wrap("cleaners"));
  if (Status st = protect::ValidateFS(trees.Protect); !st) return Fail(st.error().Wrap("protect"));
  if (auto r = purge::loadTypes(trees.Purge); !r) return Fail(r.error().Wrap("purge"));
  return b;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = text::Split(a, "."), pb = text::Split(b, ".");
  // The first differing part decides: 2026.11.8.1 is older than 2026.11.20 because 8 < 20, though
  // as text "8" sorts after "20".
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = i < pa.size() ? numberOr0(pa[i]) : 0;
    int64_t y = i < pb.size() ? numberOr0(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::pair<std::string, bool> kirvNumber(std::string_view version) {
  if (version.starts_with("v")) version.remove_prefix(1);
  // Without a suffix find_first_of gives npos and the whole text stays. "v1.2.0-rc1" becomes
  // "1.2.0", so a pre-release counts as equal to its release.
  version = version.substr(0, version.find_first_of("-+"));
  return {std::string(version), validVersion(version)};
}

bool kirvAtLeast(std::string_view version, std::string_view min) {
  auto [number, ok] = kirvNumber(version);
  // A development build or a commit id has no number to compare; whoever
  // runs one is trusted to know what it can read.
  if (!ok) return true;
  return compareVersions(number, min) >= 0;
}

}  // namespace kirv::rulesupdate
