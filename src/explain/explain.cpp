// The system-data breakdown and the reconciliation of used space.
#include "explain/explain.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <set>

#include "base/glob.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/within.hpp"
#include "explain/detail.hpp"
#include "platform/dir.hpp"
#include "platform/platform.hpp"
#include "walk/walk.hpp"

namespace kirv::explain {

// Builds the rows of the system-data breakdown side by side, then splits the disk's used space
// with them and turns both results into JSON. Explain starts the row functions, which fill in
// fixed text and get a size through measure, or through ask when a program has to be run. A
// failure becomes an unmeasured row instead of an error, so one refused folder leaves the other
// rows intact. Reconcile works on finished rows and a home snapshot and measures nothing itself.
// The settings below are plain globals that the row threads read without a lock, so change them
// only while no breakdown is running.
Duration measureTimeout = std::chrono::seconds(20);
Duration homeFreshness = std::chrono::hours(24);
std::string spotlightDir = "/System/Volumes/Data/.Spotlight-V100";
std::string systemAssets = "/System/Library/AssetsV2";
std::string sleepImage = "/private/var/vm/sleepimage";

namespace {

const std::string needsAdmin = "needs admin rights to measure";
const std::string needsFDA = "needs Full Disk Access";
const std::string nothingToDoText = "Nothing to do.";
// The rows that count as system parts outside the home folder.
const std::set<std::string, std::less<>> outsideHome = {"spotlight", "system_assets", "swap"};

std::string tmTitle = "Time Machine local snapshots";

Row tmBase() {
  Row r;
  r.ID = "tm_snapshots";
  r.Title = tmTitle;
  r.Action = "Let macOS remove them, or thin them with the command below.";
  r.NeedsAdmin = true;
  return r;
}

// Keeps the two fields in step: Bytes is -1 exactly when a reason is given here. Later steps test
// Bytes alone, so a reason set without the -1 would pass for a real size. The row's text and
// command stay, since the advice still holds when the size is unknown.
Row unmeasured(Row r, std::string why) {
  r.Bytes = -1;
  r.Unmeasured = std::move(why);
  return r;
}

// A program's output, within measureTimeout. A program that does not answer
// in time says so instead of holding the breakdown (and the menu's page)
// for as long as it hangs.
Result<std::string> ask(const Context& ctx, const env::Env& e, std::string program, std::vector<std::string> args) {
  Context limit = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(measureTimeout));
  proc::Cmd cmd;
  cmd.Program = program;
  cmd.Args = std::move(args);
  auto out = e.Sys().Run(limit, cmd);
  // Tells the row's own limit from the caller's end: only when limit has ended and ctx has not was
  // the program too slow. It has to be read before Cancel below, which ends limit as well.
  const bool late = limit.Done() && !ctx.Done();
  limit.Cancel();
  // Checked before the run's own result, so the user reads about the time limit and not the error
  // that stopping the program caused.
  if (late) return Fail(Error::Newf("{} did not answer in time", program));
  if (!out) return Fail(out.error());
  return out->StdoutBytes;
}

// Both parameters go unused; they are there so that the function fits the RowFunc table in
// Explain.
Row purgeable(const Context&, const env::Env&) {
  Row r;
  r.ID = "purgeable";
  r.Title = "Purgeable space";
  r.Explain =
      "Purgeable space is data macOS can delete when it needs room, such as caches and iCloud files that are also "
      "online. You do not need to remove it; macOS does that on demand, and it counts as free space for new files.";
  r.Action = "Nothing to do. macOS frees it when needed.";
  return unmeasured(std::move(r), "macOS does not report purgeable space to command-line tools");
}

Row spotlight(const Context& ctx, const env::Env&) {
  Row r;
  // This ID, like system_assets and swap, is also listed in outsideHome. Renaming it in one place
  // only would silently drop the row from the system sum in Reconcile.
  r.ID = "spotlight";
  r.Title = "Spotlight index";
  r.Explain =
      "The search index that makes Spotlight fast. It is safe to rebuild: search is slow and the fans may run for a "
      "while until macOS has indexed the disk again.";
  r.Action = "Rebuild the index with the command below.";
  r.NeedsAdmin = true;
  r.Command = {"mdutil", "-E", "/"};
  return measure(ctx, std::move(r), {spotlightDir}, needsAdmin);
}

Row iosBackups(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "ios_backups";
  r.Title = "iPhone and iPad backups";
  r.Explain =
      "Local backups of your devices, made by Finder. Delete one only if the device is also backed up in iCloud or "
      "you no longer need it: a deleted backup cannot be restored.";
  r.Action = "In Finder, select the device, click Manage Backups, then pick the backup to delete.";
  // A Mac without this folder gets 0 bytes, not a reason, and Explain then replaces the advice
  // with the nothing-to-do text.
  return measure(ctx, std::move(r), {path::Join({e.Home, "Library/Application Support/MobileSync/Backup"})}, needsFDA);
}

Row messages(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "messages";
  r.Title = "Messages attachments";
  r.Explain =
      "Photos, videos and files you sent and received in Messages. Deleting them removes them from this Mac, and "
      "with Messages in iCloud the deletion syncs to your other devices too.";
  r.Action = "In Messages settings choose \"Keep messages\", or open System Settings > General > Storage > Messages.";
  return measure(ctx, std::move(r), {path::Join({e.Home, "Library/Messages/Attachments"})}, needsFDA);
}

// The fixed paths, then the matches of each pattern (by name); a pattern
// that is malformed or a folder that cannot be listed adds nothing.
std::vector<std::string> pathsOf(const env::Env& e, std::initializer_list<std::string_view> fixed,
                                 std::initializer_list<std::string_view> patterns) {
  std::vector<std::string> out;
  // The order matters to the user: measure reports the first path that fails, so the fixed paths
  // get their say before the matches. Nothing removes duplicates, so a path that is listed twice,
  // or lies inside another one, would be counted twice in the row.
  for (std::string_view f : fixed) out.push_back(path::Join({e.Home, f}));
  for (std::string_view p : patterns) {
    auto got = glob::Expand(e.Home, p);
    if (got) out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

Row vmImages(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "vm_images";
  r.Title = "Docker, OrbStack, UTM and Parallels";
  r.Explain =
      "Disk images of virtual machines and containers. They only grow, even after you delete things inside. Never "
      "delete the files yourself: you would lose every container, image and virtual machine in them.";
  r.Action =
      "Clean up inside the app: `docker system prune`, OrbStack's own cleanup, or delete virtual machines in UTM or "
      "Parallels.";
  r.Command = {"docker", "system", "prune"};
  return measure(ctx, std::move(r),
                 pathsOf(e,
                         {"Library/Containers/com.docker.docker/Data/vms/0/data/Docker.raw", ".orbstack",
                          "Library/Containers/com.utmapp.UTM/Data/Documents", "Parallels"},
                         {"Library/Group Containers/*.dev.orbstack"}),
                 needsFDA);
}

Row xcode(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "xcode";
  r.Title = "Xcode";
  r.Explain =
      "Build files (DerivedData), simulators, device support files and archives. DerivedData and device support are "
      "rebuilt when needed. Keep Archives you may need: they are required to read crash reports of apps you "
      "shipped.";
  r.Action = "Remove simulators you no longer use with the command below, and run `kirv clean` for DerivedData.";
  r.Command = {"xcrun", "simctl", "delete", "unavailable"};
  return measure(ctx, std::move(r),
                 pathsOf(e,
                         {"Library/Developer/Xcode/DerivedData", "Library/Developer/CoreSimulator/Devices",
                          "Library/Developer/Xcode/iOS DeviceSupport", "Library/Developer/Xcode/Archives"},
                         {}),
                 needsFDA);
}

Row cloudDrives(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "cloud";
  r.Title = "Cloud drive copies on this Mac";
  r.Explain =
      "Files from iCloud Drive, Google Drive, Dropbox and others that are stored on this Mac. Deleting a synced file "
      "in the folder deletes it online too. Use the app's own option to remove only the local copy.";
  r.Action =
      "In Finder, right-click the file or folder and choose \"Remove Download\" (iCloud) or \"Free up space\" "
      "(Google Drive).";
  return measure(ctx, std::move(r),
                 pathsOf(e, {"Library/Mobile Documents", "Library/Application Support/Google/DriveFS"},
                         {"Library/CloudStorage/*"}),
                 needsFDA);
}

Row systemAssetsRow(const Context& ctx, const env::Env&) {
  Row r;
  r.ID = "system_assets";
  r.Title = "System assets (Apple Intelligence and more)";
  r.Explain =
      "Models and data that macOS downloads for features such as Apple Intelligence, dictionaries and voices. It is "
      "managed by macOS: you cannot remove it safely by hand.";
  r.Action = "Turn the feature off in System Settings and macOS removes its assets.";
  return measure(ctx, std::move(r), {systemAssets}, needsAdmin);
}

Row userCaches(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "user_caches";
  r.Title = "User caches and logs";
  r.Explain =
      "Temporary files and logs that apps keep in your Library. Most can be removed safely; apps rebuild them, which "
      "can make the next launch slower.";
  r.Action = "`kirv clean` shows what is safe to remove.";
  return measure(ctx, std::move(r), pathsOf(e, {"Library/Caches", "Library/Logs"}, {}), needsFDA);
}

// Run on rows of 0 bytes. It drops the command and the admin flag together with the advice, so the
// user is not told to run something that has nothing to act on. Title and Explain stay.
void nothingToDo(Row& r) {
  r.Action = nothingToDoText;
  r.Command.clear();
  r.NeedsAdmin = false;
}

json::Value strings(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

}  // namespace

Measured sizeOf(const Context& ctx, const std::string& p, const std::string& denied) {
  // Lstat does not follow a link, so a path that is itself a link is not taken for a folder and
  // skips the listing check below.
  auto info = platform::Lstat(p);
  if (!info) {
    // An empty Measured means 0 bytes and no reason, so an absent path adds nothing and does not
    // spoil the row's sum.
    if (IsNotExist(info.error())) return {};
    if (IsPermission(info.error())) return {0, denied};
    return {0, "could not read: " + info.error().Message()};
  }
  if (info->IsDir()) {
    // A folder the system will not list is a refusal, not an empty folder.
    auto fd = platform::OpenDir(p);
    if (!fd) {
      if (IsPermission(fd.error())) return {0, denied};
      return {0, "could not read: " + fd.error().Message()};
    }
    platform::DirReader r;
    // Opening can succeed and reading still be refused, so the listing is read to its end. Only
    // the status matters here; the entries are not used. The folder is closed before the status is
    // looked at, so no early return leaks the descriptor.
    Status read = r.ReadAll(*fd);
    (void)platform::CloseDir(*fd);
    if (!read) {
      if (IsPermission(read.error())) return {0, denied};
      return {0, "could not read: " + read.error().Wrapf("readdirent {}", p).Message()};
    }
  }
  // The check above covers the top folder only; everything below it is left to the walker, whose
  // error turns into a reason too.
  walk::SizeResult got = walk::Size(ctx, p);
  if (got.Err) return {0, "could not measure: " + got.Err->Message()};
  return {got.Bytes, ""};
}

Row measure(const Context& ctx, Row row, const std::vector<std::string>& paths, const std::string& denied) {
  // The paths and the text are captured by value, so the work does not lean on this call's
  // arguments. One limit covers all paths together: with 20 seconds, a first path that takes 15
  // leaves 5 for the rest.
  auto got = RunWithin<Measured>(ctx, measureTimeout, [paths, denied](const Context& limit) {
    Measured sum;
    for (const std::string& p : paths) {
      Measured m = sizeOf(limit, p, denied);
      // A partial sum is thrown away. If the first path holds 5 GB and the second is refused, the
      // row reads unmeasured, not 5 GB, which would pass for the whole.
      if (!m.reason.empty()) return Measured{0, m.reason};
      sum.bytes += m.bytes;
    }
    return sum;
  });
  switch (got.How) {
    case Ended::kDone:
      // Finishing in time is not yet success: the work may have ended with a reason, and its Bytes
      // of 0 would then read as an empty row.
      if (!got.Value->reason.empty()) return unmeasured(std::move(row), got.Value->reason);
      row.Bytes = got.Value->bytes;
      return row;
    case Ended::kCancelled: return unmeasured(std::move(row), "cancelled");
    case Ended::kLimit: break;
  }
  return unmeasured(std::move(row), "took too long: a folder did not respond");
}

// Reads the number and unit after "total = ". For "total = 2048.00M" that is 2048 times 1048576,
// or 2147483648 bytes; units are powers of 1,024.
std::optional<int64_t> parseSwapTotal(std::string_view text) {
  static const re2::RE2 total(R"(total = ([0-9.]+)([KMG]))");
  std::string number, unit;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), total, &number, &unit)) return std::nullopt;
  // Go's ParseFloat: the whole text a number, nothing after it.
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look out of range.
  errno = 0;
  double v = std::strtod(number.c_str(), &end);
  // The pattern lets through any run of digits and dots. For "1.2.3" strtod stops at the second
  // dot, and for "." it reads nothing; in both cases end falls short of the text and the value is
  // refused.
  if (end != number.c_str() + number.size() || errno == ERANGE) return std::nullopt;
  double scale = unit == "K" ? 1024.0 : unit == "M" ? 1048576.0 : 1073741824.0;
  double bytes = v * scale;
  // Casting a double beyond int64 is undefined, so the bound sits just under its maximum of about
  // 9.22e18. Written as a negated less-than, it also turns away NaN.
  if (!(bytes < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

Row timeMachine(const Context& ctx, const env::Env& e) {
  static const re2::RE2 snapshotLine(R"(^com\.apple\.TimeMachine\.)");
  Row r = tmBase();
  r.Command = {"tmutil", "thinlocalsnapshots", "/", "10000000000", "4"};
  auto out = ask(ctx, e, "tmutil", {"listlocalsnapshots", "/"});
  if (!out) return unmeasured(std::move(r), "could not list snapshots: " + out.error().Message());
  int n = 0;
  for (const std::string& line : text::Split(*out, "\n")) {
    std::string trimmed = text::TrimSpace(line);
    // Only lines that begin with the snapshot prefix count, so a heading or an empty line in the
    // output does not raise the number.
    if (re2::RE2::PartialMatch(trimmed, snapshotLine)) n++;
  }
  if (n == 0) {
    // The one case with a known size: no snapshots means 0 bytes, and Explain then clears the
    // thinning command set above. With snapshots present the row ends up unmeasured, and the count
    // in its title is all it can tell.
    r.Bytes = 0;
    r.Explain = "There are no Time Machine local snapshots on this Mac.";
    return r;
  }
  r.Title = fmt::format("Time Machine local snapshots ({})", n);
  r.Explain =
      "Time Machine keeps hourly snapshots on this disk so you can restore files when the backup disk is away. "
      "Removing them is safe, but you lose those restore points. macOS deletes them by itself after 24 hours or when "
      "the disk gets full.";
  return unmeasured(std::move(r), "macOS does not report how much space snapshots use");
}

Row swapAndSleep(const Context& ctx, const env::Env& e) {
  Row r;
  r.ID = "swap";
  r.Title = "Swap and sleep image";
  r.Explain =
      "Swap holds memory that did not fit in RAM; the sleep image keeps your memory contents while the Mac sleeps. "
      "Both are managed by macOS and are safe to leave alone.";
  r.Action = "Restart your Mac to free swap.";
  auto out = ask(ctx, e, "sysctl", {"-n", "vm.swapusage"});
  if (!out) return unmeasured(std::move(r), "could not read swap: " + out.error().Message());
  auto swap = parseSwapTotal(*out);
  if (!swap) return unmeasured(std::move(r), "could not read swap: unexpected output");
  Measured sleep = sizeOf(ctx, sleepImage, needsAdmin);
  // The row needs both parts. A sleep image that cannot be read makes it unmeasured even though
  // the swap size is known; one that does not exist counts as 0.
  if (!sleep.reason.empty()) return unmeasured(std::move(r), sleep.reason);
  r.Bytes = *swap + sleep.bytes;
  return r;
}

Breakdown Explain(const Context& ctx, const env::Env& e) {
  if (ctx.Done()) return {{}, ctx.Err()};
  using RowFunc = Row (*)(const Context&, const env::Env&);
  // The order here is the order of the rows in the result, whichever finishes first, because each
  // function writes the slot of its own index.
  static constexpr std::array<RowFunc, 11> rows = {timeMachine,     purgeable,    spotlight, iosBackups,
                                                   messages,        vmImages,     xcode,     cloudDrives,
                                                   systemAssetsRow, swapAndSleep, userCaches};
  // Each row on a thread of its own, writing only its own slot; the slots
  // are read after every thread has been joined.
  std::array<Row, rows.size()> slots;
  std::vector<std::thread> threads;
  // Room for every thread up front, so emplace_back never has to grow the vector. A failed growth
  // would not be caught below, and unwinding past running threads that were not joined ends the
  // program.
  threads.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    try {
      // The index is copied because the loop goes on changing it. The references stay valid
      // because every thread is joined before this function returns.
      threads.emplace_back([&slots, &ctx, &e, i] { slots[i] = rows[i](ctx, e); });
    } catch (const std::system_error&) {
      slots[i] = rows[i](ctx, e);  // no thread to spare: measured here, in turn
    }
  }
  for (std::thread& t : threads) t.join();
  Breakdown b;
  b.Rows.assign(slots.begin(), slots.end());
  // Tests for exactly 0, so unmeasured rows at -1 keep their advice and command.
  for (Row& r : b.Rows)
    if (r.Bytes == 0) nothingToDo(r);
  // Read after the rows are in place: a context that ends midway gives both the rows and its
  // error.
  b.Err = ctx.Err();
  return b;
}

Reconciliation Reconcile(const std::vector<Row>& rows, int64_t total, int64_t used,
                         const std::optional<trends::Snapshot>& snap, Time now) {
  Reconciliation rc;
  rc.TotalBytes = total;
  rc.UsedBytes = used;
  for (const Row& r : rows) {
    // The other rows are left out: those inside the home folder are already part of the snapshot's
    // HomeBytes and would be subtracted twice.
    if (!outsideHome.contains(r.ID)) continue;
    if (r.Bytes < 0) {
      // Counted instead of added, since adding -1 would take a byte off the sum. The space such a
      // row really uses ends up in RestBytes.
      rc.SystemUnmeasured++;
    } else {
      rc.SystemBytes += r.Bytes;
    }
  }
  // A snapshot exactly homeFreshness old is already too old. Without a fresh one, HomeBytes and
  // RestBytes keep their -1, because a rest that still held the whole home folder would mislead.
  if (snap && now - snap->Taken < homeFreshness) {
    rc.HomeBytes = snap->HomeBytes;
    rc.HomeUnmeasured = snap->Unmeasured;
    rc.HomeTaken = snap->Taken;
    // With 400 GB used, 250 in the home folder and 30 in system parts, the rest is 120. With 380
    // in the home folder it would be -10, so it is set to 0 and the note explains why the parts
    // exceed the whole.
    rc.RestBytes = rc.UsedBytes - rc.HomeBytes - rc.SystemBytes;
    if (rc.RestBytes < 0) {
      rc.RestBytes = 0;
      rc.Note =
          "Kirv measured more than the disk reports as used. The home snapshot may be a few hours old, or macOS "
          "counts the space differently. Read these numbers as estimates.";
    }
  }
  return rc;
}

json::Value ToJSON(const Row& r) {
  json::Value v = {{"id", r.ID}, {"title", r.Title}, {"bytes", r.Bytes}};
  // Optional keys are left out when empty, while bytes is written even when it is -1, so a reader
  // must check for that before adding sizes up.
  if (!r.Unmeasured.empty()) v["unmeasured"] = r.Unmeasured;
  v["explain"] = r.Explain;
  v["action"] = r.Action;
  if (!r.Command.empty()) v["command"] = strings(r.Command);
  v["needs_admin"] = r.NeedsAdmin;
  return v;
}

json::Value ToJSON(const Reconciliation& r) {
  json::Value v = {{"total_bytes", r.TotalBytes}, {"used_bytes", r.UsedBytes}, {"home_bytes", r.HomeBytes}};
  if (!r.HomeUnmeasured.empty()) v["home_unmeasured"] = strings(r.HomeUnmeasured);
  // Present only when a fresh snapshot was used; without it, home_bytes and rest_bytes are both
  // -1.
  if (r.HomeTaken) v["home_taken"] = timefmt::RFC3339Nano(*r.HomeTaken);
  v["system_bytes"] = r.SystemBytes;
  v["system_unmeasured"] = r.SystemUnmeasured;
  v["rest_bytes"] = r.RestBytes;
  if (!r.Note.empty()) v["note"] = r.Note;
  return v;
}

}  // namespace kirv::explain
