#include "inuse/inuse.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "inuse/detail.hpp"
#include "platform/fsops.hpp"
#include "platform/platform.hpp"

namespace kirv::inuse {

namespace {

// A listing cut short would pass busy items as free, so the cap is far above
// any real listing and a listing that still reaches it is refused.
constexpr size_t listingCap = size_t{256} << 20;

// A whole decimal number; 0 for anything else.
int decimal(std::string_view s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Blanks as ps pads its columns.
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// How a listing program's exit status 1 reads. lsof uses it when some of
// what it was asked about could not be listed; with output, the rest is
// still a good listing.
enum class StatusOne { kFails, kFineWithOutput };

// The standard output of one listing program.
Result<std::string> listing(const Context& ctx, const env::Host& host, std::string_view name,
                            std::vector<std::string> args, StatusOne one) {
  proc::Cmd cmd;
  cmd.Program = std::string(name);
  cmd.Args = std::move(args);
  cmd.OutputCap = listingCap;
  Result<proc::Output> r = host.Run(ctx, cmd);
  const proc::Output* out = r ? &*r : proc::OutputOf(r.error());
  if (!r) {
    // Killed at the time limit, another status, or status 1 with nothing
    // said: no listing to trust.
    bool ended = r.error().Is(ErrCanceled) || r.error().Is(ErrDeadlineExceeded);
    bool fine = one == StatusOne::kFineWithOutput && !ended && out != nullptr && out->Signal == 0 &&
                out->ExitCode == 1 && !out->StdoutBytes.empty();
    if (!fine) return Fail(r.error().Wrap(name));
  }
  if (out->StdoutTruncated) return Fail(Error::Newf("{}: listing longer than {} bytes", name, listingCap));
  return out->StdoutBytes;
}

// The path with the links of its folders resolved and its last element kept:
// an item that is a symbolic link is judged as the link it is.
std::string resolveParent(const std::string& cleaned) {
  std::string dir = path::Dir(cleaned);
  std::string base = path::Base(cleaned);
  if (dir == cleaned) return cleaned;  // "/" (or ".") has no parent to resolve
  auto real = platform::RealPath(dir);
  if (!real) return cleaned;
  return path::Join({*real, base});
}

}  // namespace

Open::Open(std::vector<OpenFile> files, std::vector<Process> procs) : procs_(std::move(procs)) {
  // lsof names a file as the volume stores it, the item may be spelled
  // otherwise (another letter case, composed accents): both are compared by
  // their name keys. std::string compares as unsigned bytes, the order the
  // searches rely on.
  std::vector<std::pair<std::string, OpenFile>> keyed;
  keyed.reserve(files.size());
  for (OpenFile& f : files) keyed.emplace_back(text::NameKey(f.path), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  files_.reserve(keyed.size());
  keys_.reserve(keyed.size());
  for (auto& [key, f] : keyed) {
    keys_.push_back(std::move(key));
    files_.push_back(std::move(f));
  }
}

size_t Open::firstAtLeastKey(std::string_view key) const {
  return static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

size_t Open::firstAtLeast(std::string_view p) const { return firstAtLeastKey(text::NameKey(p)); }

std::string openReason(const OpenFile& f) { return fmt::format("open in {} (pid {})", f.command, f.pid); }

Verdict Open::Check(std::string_view p) const { return CheckResolved(resolveParent(path::Clean(p))); }

Verdict Open::CheckResolved(std::string_view resolved) const {
  std::string at = text::NameKey(resolved);
  if (size_t i = firstAtLeastKey(at); i < keys_.size() && keys_[i] == at) return {true, openReason(files_[i])};
  // The "/" keeps a folder from matching its longer-named siblings (Cache is
  // not Caches).
  std::string inside = at.ends_with('/') ? at : at + "/";
  if (size_t i = firstAtLeastKey(inside); i < keys_.size() && keys_[i].starts_with(inside))
    return {true, openReason(files_[i])};
  return {};
}

bool Open::processRunning(std::string_view name) const {
  std::string want = text::ToLower(name);
  std::string bundle = "/" + want + ".app/";
  for (const Process& p : procs_) {
    std::string comm = text::ToLower(p.comm);
    if (path::Base(comm) == want || comm.find(bundle) != std::string::npos) return true;
  }
  return false;
}

Verdict Open::CheckConditions(std::string_view p, const std::vector<rules::Condition>& conds, Time now) const {
  for (const rules::Condition& c : conds) {
    if (c.ProcessRunning.empty() && c.ModifiedWithin.empty()) return {true, "empty protect_if condition"};
    if (!c.ProcessRunning.empty() && processRunning(c.ProcessRunning)) return {true, c.ProcessRunning + " is running"};
    if (!c.ModifiedWithin.empty()) {
      auto age = rules::ParseAge(c.ModifiedWithin);
      if (!age) return {true, age.error().Message()};
      Result<bool> changed = ChangedSince(std::string(p), now - *age);
      if (!changed) return {true, fmt::format("cannot check {}: {}", p, changed.error().Message())};
      if (*changed) return {true, "changed within " + c.ModifiedWithin};
    }
  }
  return {};
}

std::vector<OpenFile> parseLsof(std::string_view out) {
  std::vector<OpenFile> files;
  int pid = 0;
  std::string command;
  for (const std::string& line : text::Split(out, "\n")) {
    if (line.empty()) continue;
    std::string_view value = std::string_view(line).substr(1);
    switch (line[0]) {
      case 'p':
        pid = decimal(value);
        command.clear();
        break;
      case 'c': command = value; break;
      case 'n':
        // Sockets, pipes and devices named by number are not paths.
        if (value.starts_with('/')) files.push_back({path::Clean(value), pid, command});
        break;
      default: break;
    }
  }
  return files;
}

std::vector<Process> parsePs(std::string_view out) {
  std::vector<Process> procs;
  for (const std::string& raw : text::Split(out, "\n")) {
    std::string_view line = trimBlanks(raw);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view pid = line.substr(0, blank);
    if (!isDecimal(pid)) continue;
    procs.push_back({decimal(pid), std::string(trimBlanks(line.substr(blank + 1)))});
  }
  return procs;
}

namespace {

// The user's open files, as lsof lists them.
Result<std::string> lsofListing(const Context& ctx, const env::Host& host) {
  std::string uid = std::to_string(platform::UserID());
  return listing(ctx, host, "lsof", {"-n", "-P", "-w", "-F", "pcfn", "-u", uid}, StatusOne::kFineWithOutput);
}

// Every running process, as ps lists them.
Result<std::string> psListing(const Context& ctx, const env::Host& host) {
  return listing(ctx, host, "ps", {"-axo", "pid=,comm="}, StatusOne::kFails);
}

}  // namespace

Result<Open> Snapshot(const Context& ctx, const env::Host& host) {
  Context limited = ctx.WithTimeout(SnapshotTimeout);
  // ps runs beside lsof: the snapshot then takes the longer of the two, not
  // both. Its context is our own child, so that a failing lsof stops ps,
  // whose listing is then not wanted; it is waited for either way, so no
  // child outlives the snapshot.
  Context psCtx = limited.WithCancel();
  auto runPs = [&] { return psListing(psCtx, host); };
  std::optional<Result<std::string>> ps;
  std::thread beside;
  try {
    beside = std::thread([&] { ps = runPs(); });
  } catch (const std::system_error&) {
    // No thread to spare: ps runs after lsof on this one.
  }
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } join{beside};
  Result<std::string> lsof = lsofListing(limited, host);
  if (!lsof) {
    psCtx.Cancel();
    return Fail(lsof.error());
  }
  std::vector<OpenFile> files = parseLsof(*lsof);
  if (beside.joinable()) {
    beside.join();
  } else {
    ps = runPs();
  }
  std::string psOut = KIRV_TRY(std::move(*ps));
  return Open(std::move(files), parsePs(psOut));
}

// Both programs start at once, each from a thread of its own made here, as
// Snapshot runs them; neither waits for another thread to start it first.
Pending::Pending(const Context& ctx, const env::Host& host)
    : ctx_(ctx.WithCancel()), limited_(ctx_.WithTimeout(SnapshotTimeout)), ps_ctx_(limited_.WithCancel()), host_(host) {
  try {
    ps_thread_ = std::thread([this] { ps_ = psListing(ps_ctx_, host_); });
    lsof_thread_ = std::thread([this] {
      lsof_ = lsofListing(limited_, host_);
      if (!*lsof_) ps_ctx_.Cancel();
    });
  } catch (const std::system_error&) {
    // No thread to spare: Wait runs what has not started.
  }
}

Pending::~Pending() {
  ctx_.Cancel();
  for (std::thread* t : {&lsof_thread_, &ps_thread_})
    if (t->joinable()) t->join();
}

Result<Open> Pending::Wait() {
  if (lsof_thread_.joinable()) lsof_thread_.join();
  if (!lsof_) lsof_ = lsofListing(limited_, host_);
  if (!*lsof_) {
    ps_ctx_.Cancel();
    if (ps_thread_.joinable()) ps_thread_.join();
    return Fail(lsof_->error());
  }
  std::vector<OpenFile> files = parseLsof(**lsof_);
  if (ps_thread_.joinable()) ps_thread_.join();
  if (!ps_) ps_ = psListing(ps_ctx_, host_);
  std::string psOut = KIRV_TRY(std::move(*ps_));
  return Open(std::move(files), parsePs(psOut));
}

}  // namespace kirv::inuse
