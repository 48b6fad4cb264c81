/*
 * Turns facts about the Mac and the environment into a list of pass-or-fail results, each with
 * wording a person can act on. Every check starts as failed with no advice and is marked passed
 * only on the paths that prove it, so an early return after an error reports a failure. The checks
 * share no state and don't depend on one another's results; a lookup that fails becomes text in
 * the result instead of stopping the run. Opening the settings pane is separate and does return
 * its error to the caller.
 */
#include "doctor/doctor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/path.hpp"
#include "doctor/detail.hpp"
#include "fsop/fsop.hpp"
#include "platform/platform.hpp"

namespace kirv::doctor {

json::Value ToJSON(const Check& c) {
  json::Value v = {{"id", c.ID}, {"title", c.Title}, {"ok", c.OK}, {"detail", c.Detail}};
  if (!c.Fix.empty()) v["fix"] = c.Fix;
  return v;
}

bool HasFullDiskAccess(const env::Env& e) {
  for (std::string_view probe : tccProbes) {
    Status st = e.Sys().OpenReadOnly(path::Join({e.Home, probe}));
    if (st) return true;
    // A refusal answers the question; a missing file only means this Mac
    // does not have that one.
    if (IsPermission(st.error())) return false;
  }
  // Reached when each probe failed for some reason other than permission, such as being absent.
  // Access is then unproven and counts as missing.
  return false;
}

Check checkFullDiskAccess(const env::Env& e) {
  Check c{"full_disk_access", "Full Disk Access", false, "", ""};
  if (HasFullDiskAccess(e)) {
    c.OK = true;
    c.Detail = "This terminal can read protected folders.";
    return c;
  }
  // macOS grants the permission to the app that started kirv, so that app is
  // what the user must look for in the list.
  std::string name = e.Sys().Getenv("TERM_PROGRAM");
  // These two values are turned into the app's display name, which is what the user looks for in
  // the list; any other value is shown as it stands.
  if (name == "ghostty") {
    name = "Ghostty";
  } else if (name == "Apple_Terminal") {
    name = "Terminal";
  }
  // Built before the fallback below fills in name; the other way round, an unset variable would
  // give "the terminal app (your terminal app)".
  std::string owner = name.empty() ? "your terminal app" : "the terminal app (" + name + ")";
  if (name.empty()) name = "your terminal app";
  c.Detail = fmt::format(
      "The permission belongs to {}, not to kirv. Without it Kirv cannot measure Messages, iPhone backups and other "
      "protected folders.",
      owner);
  c.Fix = fmt::format(
      "Open System Settings > Privacy & Security > Full Disk Access, turn on {}, then restart it. `kirv doctor --open` "
      "opens that pane.",
      name);
  return c;
}

Check checkStateDir(const env::Env& e) {
  Check c{"state_dir", "Kirv state folder", false, "", ""};
  const std::string& dir = e.StateDir;
  // Every command that changes anything refuses such a folder; say so in
  // its words instead of promising to create it.
  if (Status usable = fsop::CheckStateDir(e); !usable) {
    c.Detail = usable.error().Message();
    c.Fix = "Set KIRV_HOME to an absolute path.";
    return c;
  }
  auto st = platform::Stat(dir);
  if (st && !st->IsDir()) {
    c.Detail = dir + " exists but is not a folder.";
    c.Fix = "Move that file away, or set KIRV_HOME to another folder.";
    return c;
  }
  // Only a missing folder can still pass here, because it can be created later. Other failures
  // fall through to the branch after this one.
  if (!st && IsNotExist(st.error())) {
    std::string parent = path::Dir(dir);
    if (!e.Sys().Writable(parent)) {
      c.Detail = dir + " does not exist and " + parent + " is not writable, so it cannot be created.";
      c.Fix = "Make " + parent + " writable, or set KIRV_HOME to another folder.";
      return c;
    }
    c.OK = true;
    c.Detail = dir + " does not exist yet; Kirv will create it.";
    return c;
  }
  if (!st) {
    c.Detail = "Cannot read " + dir + ": " + st.error().Message();
    c.Fix = "Set KIRV_HOME to another folder.";
    return c;
  }
  if (!e.Sys().Writable(dir)) {
    c.Detail = dir + " is not writable.";
    c.Fix = "Make it writable, or set KIRV_HOME to another folder.";
    return c;
  }
  c.OK = true;
  c.Detail = dir + " exists and is writable.";
  return c;
}

// Climbs one folder at a time on any error, not only a missing path. With "/a/b/c" where just "/a"
// exists, it tries "/a/b/c", then "/a/b", and returns "/a" with its device number.
Result<Existing> nearestExisting(const std::string& p) {
  std::string at = p;
  while (true) {
    auto st = platform::Stat(at);
    if (st) return Existing{at, st->Dev};
    std::string parent = path::Dir(at);
    // The root is its own parent, so this ends the loop; without it a root that cannot be examined
    // would be tried forever.
    if (parent == at) return Fail(st.error());
    at = parent;
  }
}

Check checkSameVolume(const env::Env& e) {
  Check c{"same_volume", "Home and state folder on one volume", false, "", ""};
  // The state folder may not exist yet; the folder it would be made in
  // decides where the quarantine lands.
  auto home = nearestExisting(e.Home);
  if (!home) {
    c.Detail = "Cannot read the home folder: " + home.error().Message();
    return c;
  }
  auto state = nearestExisting(e.StateDir);
  if (!state) {
    c.Detail = "Cannot read the state folder: " + state.error().Message();
    return c;
  }
  // Equal device numbers mean one file system, and a rename cannot cross from one file system to
  // another.
  if (home->dev == state->dev) {
    c.OK = true;
    c.Detail = "Quarantine is an instant rename.";
    return c;
  }
  c.Detail =
      "The state folder is on a different volume than your home folder, so quarantine cannot be an instant rename.";
  c.Fix = "Set KIRV_HOME to a folder inside your home folder.";
  return c;
}

namespace {

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
bool atoi(std::string_view s, long long* out) {
  std::string_view digits = s;
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  // Also stops a second sign: for "--5" the remaining "-5" would be accepted by std::from_chars.
  for (char ch : digits)
    if (ch < '0' || ch > '9') return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // With only digits left, the failure still possible is a number too large for long long. The
  // caller's value is written only after this test, and v is never negative, so negating it cannot
  // overflow.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *out = s[0] == '-' ? -v : v;
  return true;
}

}  // namespace

Check checkMacOS(const env::Env& e) {
  Check c{"macos_version", "macOS version", false, "", ""};
  auto version = e.Sys().OSVersion();
  if (!version) {
    c.Detail = "Cannot read the macOS version: " + version.error().Message();
    return c;
  }
  std::string_view text = *version;
  long long major = 0;
  // Only the part before the first dot counts: "14.5" gives 14. Without a dot, find returns npos
  // and substr keeps the whole text; an empty text is refused by atoi.
  if (!atoi(text.substr(0, text.find('.')), &major)) {
    c.Detail = "Unexpected macOS version: " + *version;
    return c;
  }
  c.Detail = "macOS " + *version;
  // Compared as numbers, since as text "9" would sort after "13". A version such as "10.15.7"
  // gives 10 and fails.
  c.OK = major >= minMacOS;
  if (!c.OK) c.Fix = fmt::format("Kirv needs macOS {} or newer.", minMacOS);
  return c;
}

Check checkLsof(const env::Env& e) {
  Check c{"lsof", "lsof", false, "", ""};
  auto found = e.Sys().LookPath("lsof");
  if (found) {
    c.OK = true;
    c.Detail = *found;
    return c;
  }
  c.Detail = "lsof was not found on PATH. Kirv uses it to see which files are open.";
  c.Fix = "Make sure /usr/sbin is on your PATH.";
  return c;
}

Check checkFreeSpace(const env::Env& e) {
  Check c{"free_space", "Free space on the home volume", false, "", ""};
  auto space = e.Sys().DiskSpace(e.Home);
  if (!space) {
    c.Detail = "Cannot read free space: " + space.error().Wrapf("statfs {}", e.Home).Message();
    return c;
  }
  // Decimal gigabytes, rounded for display only. The test below uses exact bytes, so 4,960,000,000
  // bytes shows as "5.0 GB free" and still fails.
  c.Detail = fmt::format("{:.1f} GB free", static_cast<double>(space->Available) / 1e9);
  c.OK = space->Available >= static_cast<uint64_t>(minFreeBytes);
  // --plan needs a file name (or "-"); this one only writes the plan.
  if (!c.OK) c.Fix = "Free some space: run `kirv clean --plan plan.json` to see what Kirv can remove.";
  return c;
}

// A braced list is evaluated from left to right, so the checks run in the order their results
// appear.
std::vector<Check> Run(const Context&, const env::Env& e) {
  return {checkFullDiskAccess(e), checkStateDir(e), checkSameVolume(e), checkMacOS(e), checkLsof(e), checkFreeSpace(e)};
}

Status OpenFullDiskAccessSettings(const env::Env& e) {
  // Not tied to a command's context: the pane should open even when the
  // user interrupts right after asking for it.
  proc::Cmd cmd;
  cmd.Program = "open";
  cmd.Args = {std::string(fullDiskAccessLink)};
  auto got = e.Sys().Run(Context::Background(), cmd);
  if (!got) return Fail(got.error());
  return Ok();
}

}  // namespace kirv::doctor
