/*
 * Turns a list of rules into plan items, each with a path below the home folder, its size and its
 * identity. Scan takes the rules in order, passes over those meant for a newer macOS, and has
 * matches expand the patterns and drop what lies outside home or is excluded; it then measures
 * each remaining path. Nothing is changed on disk here. A malformed pattern or version fails the
 * whole scan, while a path that vanished or could not be measured is left out.
 */
#include "scan/scan.hpp"

#include <charconv>
#include <chrono>
#include <set>

#include "base/glob.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"
#include "scan/detail.hpp"

namespace kirv::scan {

namespace {

constexpr auto progressEvery = std::chrono::milliseconds(100);

// A match must lie strictly inside the home folder.
bool insideHome(const std::string& home, const std::string& p) { return path::Below(home, p); }

// An absolute pattern comes back unchanged, with its leading slash, which expand strips itself.
std::string_view belowHome(std::string_view pattern) { return pattern.starts_with("~/") ? pattern.substr(2) : pattern; }

// "14.6.1" -> (14, 6); a third part is not examined.
Result<std::pair<long, long>> majorMinor(const std::string& v) {
  std::vector<std::string> parts = text::Split(v, ".");
  auto bad = [&] { return Fail(Error::Newf("bad macOS version {}", text::Quote(v))); };
  if (parts.size() > 3) return bad();
  auto number = [](const std::string& s, long* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    // from_chars stops at the first character that is no digit and accepts a minus sign, so the
    // end and the sign are checked too: "14b" and "-1" both fail.
    return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
  };
  long major = 0, minor = 0;
  if (!number(parts[0], &major)) return bad();
  if (parts.size() > 1 && !number(parts[1], &minor)) return bad();
  return std::pair{major, minor};
}

std::string explainFor(const rules::Rule& r, const std::string& lang) {
  if (auto it = r.Explain.find(lang); it != r.Explain.end() && !it->second.empty()) return it->second;
  if (auto it = r.Explain.find("en"); it != r.Explain.end()) return it->second;
  return "";
}

}  // namespace

// Compares numbers, not text, so 14.10 is not before 14.9. Patch levels play no part: 14.6.1 is
// not before 14.6.2.
Result<bool> versionBefore(const std::string& running, const std::string& minimum) {
  auto [rmaj, rmin] = KIRV_TRY(majorMinor(running));
  auto [mmaj, mmin] = KIRV_TRY(majorMinor(minimum));
  return rmaj < mmaj || (rmaj == mmaj && rmin < mmin);
}

Result<std::vector<std::string>> expand(const std::string& home, const std::string& pattern) {
  std::string_view rest = belowHome(pattern);
  const bool inHome = pattern.starts_with("~/");
  if (!inHome) {
    if (!path::IsAbs(pattern)) return Fail(Error::New("must start with ~/"));
    rest.remove_prefix(1);
  }
  const std::string base = inHome ? home : std::string("/");
  if (pattern.size() > 2 && rest.ends_with("/**")) {
    // A final "**" names the entries directly inside each matched folder;
    // it is not a recursive descent. Links and files are not opened.
    std::vector<std::string> out;
    for (const std::string& folder : KIRV_TRY(glob::Expand(base, rest.substr(0, rest.size() - 3)))) {
      auto fi = platform::Lstat(folder);
      if (!fi || !fi->IsDir()) continue;
      std::vector<std::string> entries = KIRV_TRY(glob::Expand(folder, "*"));
      out.insert(out.end(), entries.begin(), entries.end());
    }
    return out;
  }
  return glob::Expand(base, rest);
}

bool pointsInside(const std::string& home, const std::string& exclude, const std::string& p) {
  std::vector<std::string> parts{home};
  for (const std::string& seg : text::Split(belowHome(exclude), "/")) {
    if (seg.find_first_of("*?[") != std::string::npos) break;
    parts.push_back(seg);
  }
  std::string fixed = path::Join(parts);
  if (p == fixed) return true;
  std::string prefix = p;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return fixed.size() > prefix.size() && fixed.starts_with(prefix) && fixed[prefix.size()] == '/';
}

Result<bool> excluded(const std::string& home, const std::string& p, const std::vector<std::string>& excludes) {
  for (const std::string& ex : excludes) {
    // The home folder is matched literally, whatever characters its name has.
    std::string pattern = path::Join({glob::Escape(home), belowHome(ex)});
    // A final "**" means direct entries, as in expand, so the parent folder of p is what gets
    // matched.
    Result<bool> hit = pattern.ends_with("/**") ? glob::Match(pattern.substr(0, pattern.size() - 3), path::Dir(p))
                                                : glob::Match(pattern, p);
    if (!hit) return Fail(hit.error().Wrap(fmt::format("exclude {}", text::Quote(ex))));
    if (*hit || pointsInside(home, ex, p)) return true;
  }
  return false;
}

Result<std::vector<std::string>> matches(const env::Env& e, const rules::Rule& r) {
  std::string home = path::Clean(e.Home);
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& pattern : r.Paths) {
    auto found = expand(home, pattern);
    if (!found) return Fail(found.error().Wrap(fmt::format("path {}", text::Quote(pattern))));
    for (std::string& p : *found) {
      // The item is recorded as the volume stores it, not as the rule
      // spells it, so undo puts it back under its own name.
      p = platform::StoredPath(home, p);
      // Checked on the stored spelling, so two patterns reaching one item list it once. Since seen
      // is local to this call, two rules can still yield the same path.
      if (seen.contains(p) || !insideHome(home, p)) continue;
      seen.insert(p);
      if (KIRV_TRY(excluded(home, p, r.Exclude))) continue;
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<std::vector<plan::Item>> Scan(const Context& ctx, const env::Env& e, const std::vector<rules::Rule>& rs,
                                     const walk::Progress& progress) {
  // One running total over all walks: the sums of the finished walks plus
  // the last event of the walk in progress.
  walk::Event done;
  walk::Event current;
  auto nextAt = std::chrono::steady_clock::time_point::min();
  walk::Progress report = [&](const walk::Event& ev) {
    // Kept even when no report is due, because the totals below are built from it.
    current = ev;
    if (!progress) return;
    auto now = std::chrono::steady_clock::now();
    if (now < nextAt) return;
    nextAt = now + progressEvery;
    progress(walk::Event{ev.Path, done.Files + ev.Files, done.Bytes + ev.Bytes, done.Errors + ev.Errors});
  };

  // Read at most once, when the first rule with a minimum version needs it.
  std::optional<std::string> running;
  std::vector<plan::Item> items;
  for (const rules::Rule& r : rs) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (rules::Reserved(r.ID)) return Fail(Error::Newf("rule {}: the id is reserved for a dedicated command", r.ID));
    if (!r.MinMacOS.empty()) {
      if (!running) {
        auto v = e.Sys().OSVersion();
        if (!v) return Fail(v.error().Wrap("read macOS version"));
        running = *v;
      }
      auto before = versionBefore(*running, r.MinMacOS);
      if (!before) return Fail(before.error().Wrap(fmt::format("rule {}", r.ID)));
      if (*before) continue;
    }
    auto found = matches(e, r);
    if (!found) return Fail(found.error().Wrap(fmt::format("rule {}", r.ID)));
    for (const std::string& m : *found) {
      auto id = plan::IdentityOf(m);
      if (!id) continue;  // gone since the expansion
      walk::SizeResult size = walk::Size(ctx, m, report);
      // Added before the path can be skipped, so the running total never drops back. Clearing
      // current keeps a walk that sends no event from counting the previous one twice.
      done.Files += current.Files;
      done.Bytes += current.Bytes;
      done.Errors += current.Errors;
      current = walk::Event{};
      if (auto err = ctx.Err()) return Fail(*err);
      // The mask picks the file type bits, and 0120000 is a symbolic link. A link is kept even at
      // zero bytes; other empty matches are dropped.
      bool link = (id->Mode & 0170000) == 0120000;
      if (size.Err || (size.Bytes == 0 && !link)) continue;
      plan::Item it;
      it.Source = r.ID;
      it.Path = m;
      it.Bytes = size.Bytes;
      it.Risk = r.Risk;
      it.Regenerates = r.Regenerates.value_or(false);
      it.Explain = explainFor(r, e.Lang);
      it.Action = r.Action;
      it.Command = r.Command;
      it.ProtectIf = r.ProtectIf;
      it.Identity = *id;
      items.push_back(std::move(it));
    }
  }
  // Sent regardless of the interval, so the last report carries the full totals.
  if (progress) progress(done);
  return items;
}

}  // namespace kirv::scan
