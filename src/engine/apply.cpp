// The apply step: from a plan to a change on disk.
//
// Every selected item is checked again just before it moves, because the
// plan may be minutes (or, read from a file, days) old: the same gates as
// when planning, the item that it must follow, anything written inside a
// folder since, and the copy that stays for a duplicate. Only then does the
// quarantine move it, which compares the item's identity with the plan once
// more. Nothing here deletes anything itself.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "engine/detail.hpp"
#include "fsop/fsop.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::engine {

Duration snapshotMaxAge = std::chrono::seconds(3);

Options DefaultOptions() {
  Options o;
  o.MaxAge = fsop::DefaultMaxAge;
  o.MaxBytes = fsop::DefaultMaxBytes;
  o.Now = SystemNow;
  return o;
}

kirv::Result<GatedItem> Gatekeepers::check(const Context& ctx, const plan::Item& it, Time t) {
  Time current = host->Now();
  if (current - taken >= snapshotMaxAge) {
    taken = current;
    open = KIRV_TRY(inuse::Snapshot(ctx, *host));
  }
  if (env != nullptr)
    if (auto real = folders.RealFolder(*env, it.Path); real) {
      const std::string dir = path::Dir(it.Path);
      auto v = verdictsIn.find(dir);
      if (v == verdictsIn.end() || v->second.real != *real)
        v = verdictsIn.insert_or_assign(dir, Verdicts{*real, protect.InFolder(dir, *real)}).first;
      const FoundFolder folder{&v->second.protect, *real};
      return gate(stateDir, protect, open, it, t, &folder);
    }
  // A folder that is not found as it was is judged by the path as it is
  // written; its move is refused after.
  return gate(stateDir, protect, open, it, t);
}

std::optional<plan::Skip> Requirements::skip(const plan::Item& it, std::string_view verb) const {
  if (it.Requires.empty() || moved.contains(it.Requires)) return std::nullopt;
  auto p = paths.find(it.Requires);
  std::string required = p == paths.end() ? std::string() : std::string(p->second);
  return skipOf(it, plan::kRequires, fmt::format("not {} because {} was not moved", verb, required));
}

Status recordSkip(runlog::Run& run, const Options& o, ApplyResult& res, plan::Skip s, const plan::Item& it) {
  runlog::Event ev;
  ev.Time = o.Now();
  ev.Type = runlog::kSkip;
  ev.Item = it.ID;
  ev.From = it.Path;
  ev.Reason = std::string(s.Reason.Text()) + ": " + s.Detail;
  res.Skipped.push_back(std::move(s));
  // A skip changes nothing: the next sync of the journal takes it along.
  return run.Append(ev);
}

namespace {

constexpr uint32_t typeMask = 0170000;
constexpr uint32_t typeDir = 0040000;

// A folder item into which anything was written after the plan was made.
std::optional<plan::Skip> changedInside(const plan::Item& it, Time created) {
  if ((it.Identity.Mode & typeMask) != typeDir) return std::nullopt;
  auto changed = inuse::ChangedSince(it.Path, created);
  if (!changed) return skipOf(it, plan::kUnreadable, changed.error().Message());
  if (*changed) return skipOf(it, plan::kChanged, "something inside changed after the plan was made");
  return std::nullopt;
}

// A duplicate whose kept copy is no longer what the plan saw: moving it
// could leave no copy at all.
std::optional<plan::Skip> keptCopyChanged(const plan::Item& it) {
  if (!it.KeepCopy) return std::nullopt;
  auto id = plan::IdentityOf(it.KeepCopy->Path);
  if (id && *id == it.KeepCopy->Identity) return std::nullopt;
  return skipOf(it, plan::kChanged, "the copy that stays (" + it.KeepCopy->Path + ") is gone or changed");
}

// The outcome of a move, as the result records it; a skip when the item
// was gone or had changed.
std::optional<plan::Skip> settle(const plan::Item& it, const Status& moved, ApplyResult& res, Requirements& req) {
  if (moved || moved.error().Is(fsop::ErrNotCloned)) {
    res.Moved.push_back(&it);
    res.Bytes += it.Bytes;
    req.moved.insert(it.ID);
    if (!moved)
      res.Failed.push_back(Failure{&it, moved.error()});
    else if (!it.CloneFrom.empty())
      res.Cloned.push_back(&it);
  } else if (moved.error().Is(fsop::ErrChanged)) {
    return skipOf(it, plan::kChanged, moved.error().Message());
  } else if (moved.error().Is(fsop::ErrGone)) {
    return skipOf(it, plan::kGone, moved.error().Message());
  } else {
    res.Failed.push_back(Failure{&it, moved.error()});
  }
  return std::nullopt;
}

// The items are checked one by one, as before, and those that pass move in
// batches (see fsop::QuarantineAll) that close after a number of items or a
// little time, and before an item that requires one of them or overlaps
// one of them. Outcomes and skips are recorded in plan order once a batch
// has moved.
Status moveAll(const Context& ctx, const env::Env& e, runlog::Run& run, Gatekeepers& gates, Requirements& req,
               const plan::Plan& p, const std::vector<const plan::Item*>& items, const Options& o, ApplyResult& res) {
  const int total = static_cast<int>(items.size());
  struct Queued {
    size_t index;
    std::optional<plan::Skip> skip;  // decided before the move
    bool moves = false;
  };
  std::vector<Queued> window;
  std::vector<const plan::Item*> batch;
  std::set<std::string_view> batchIDs;
  Time opened{};

  auto flush = [&]() -> Status {
    std::vector<Status> outcomes = fsop::QuarantineAll(e, run, batch, gates.folders);
    size_t next = 0;
    for (Queued& q : window) {
      const plan::Item& it = *items[q.index];
      if (q.moves) {
        const Status& moved = outcomes[next++];
        q.skip = settle(it, moved, res, req);
        // Without its journal a run cannot be undone: stop at once, also
        // when the item moved and only the line about its clone failed.
        if (!moved)
          if (auto broken = run.Broken()) return Fail(*broken);
      }
      if (q.skip) KIRV_TRY(recordSkip(run, o, res, std::move(*q.skip), it));
    }
    window.clear();
    batch.clear();
    batchIDs.clear();
    return Ok();
  };
  // What stopped the loop, once the items checked so far have moved.
  auto stop = [&](Error err) -> Status {
    KIRV_TRY(flush());
    return Fail(std::move(err));
  };

  for (size_t i = 0; i < items.size(); i++) {
    const plan::Item& it = *items[i];
    if (auto err = ctx.Err()) return stop(*err);
    // Its checks must see the moves it depends on: those of the item it
    // requires, of the folder it lies in, of what lies in it.
    if ((!it.Requires.empty() && batchIDs.contains(it.Requires)) ||
        std::any_of(batch.begin(), batch.end(), [&](const plan::Item* b) { return fsop::Overlap(b->Path, it.Path); }))
      KIRV_TRY(flush());
    if (window.empty()) opened = e.Sys().Now();

    std::optional<plan::Skip> skip = req.skip(it, "moved");
    if (!skip) {
      auto g = gates.check(ctx, it, o.Now());
      if (!g) return stop(g.error());
      if (g->blocked) skip = std::move(g->skip);
    }
    if (!skip) skip = changedInside(it, p.CreatedAt);
    if (!skip) skip = keptCopyChanged(it);
    window.push_back(Queued{i, std::move(skip), !skip});
    if (!window.back().skip) {
      batch.push_back(&it);
      batchIDs.insert(it.ID);
    }
    // Progress counts the items checked, so that a cancellation seen there
    // stops the run before the next item, as it did when each item moved
    // on its own; those checked move before the run stops.
    if (o.Progress) o.Progress(static_cast<int>(i) + 1, total, it);
    if (window.size() >= fsop::Batching.Items || e.Sys().Now() - opened >= fsop::Batching.MaxTime) KIRV_TRY(flush());
  }
  return flush();
}

// The cleanup rules that official commands of other sources are checked
// against: those of the rule set in use.
kirv::Result<std::vector<rules::Rule>> activeCleaners(const env::Env& e) {
  rulesupdate::Rules active = KIRV_TRY(rulesupdate::Active(e));
  return rules::Load(active.Cleaners);
}

}  // namespace

kirv::Result<Applied> Apply(const Context& ctx, const env::Env& e, const plan::Plan& p, const Options& o) {
  auto fail = [](Error err) -> kirv::Result<Applied> { return Fail(std::move(err)); };

  // The plan and the options, before anything happens.
  if (p.SchemaVersion != plan::SchemaVersion)
    return fail(Error::Newf("plan schema_version {} is not supported (want {})", p.SchemaVersion, plan::SchemaVersion));
  if (p.Home != e.Home) return fail(Error::Newf("plan was made for home {}, not {}", p.Home, e.Home));
  if (!o.Now || o.MaxAge <= Duration::zero() || o.MaxBytes <= 0)
    return fail(Error::New("engine options need Now and a positive MaxAge and MaxBytes; start from DefaultOptions"));
  // Against the machine's clock (the host's), not the options' clock: a plan from the future would
  // make every "changed since the plan" check pass.
  if (p.CreatedAt > e.Sys().Now() + std::chrono::minutes(1))
    return fail(Error::Newf("plan says it was made at {}, which is in the future; make a new plan",
                            timefmt::RFC3339(p.CreatedAt)));
  if (auto err = ctx.Err()) return fail(*err);

  ApplyResult res;
  Requirements req;
  std::map<std::string_view, const plan::Item*> byID;
  for (const plan::Item& it : p.Items) {
    req.paths[it.ID] = it.Path;
    byID[it.ID] = &it;
  }

  // Sort the selected items; a plan edited into something the engine would
  // never have made fails item by item here. The lists point into the plan,
  // which outlives the run: a plan can hold many thousands of items.
  std::vector<const plan::Item*> moves, dependents, commands;
  for (const plan::Item& it : p.Items) {
    if (!it.Selected) continue;
    if (!it.CloneFrom.empty() &&
        (it.Action != rules::kQuarantine || !it.KeepCopy || it.CloneFrom != it.KeepCopy->Path)) {
      res.Failed.push_back(Failure{
          &it, Error::New(
                   "clone_from must be the path of keep_copy on an item to quarantine; was the plan edited by hand?")});
      continue;
    }
    if (!it.Requires.empty()) {
      auto req_it = byID.find(it.Requires);
      if (req_it == byID.end() || req_it->second->Action != rules::kQuarantine || !req_it->second->Requires.empty()) {
        res.Failed.push_back(Failure{
            &it, Error::Newf("requires {}, which is not an item of this plan to move; was the plan edited by hand?",
                             text::Quote(it.Requires))});
        continue;
      }
    }
    if (it.Action == rules::kOfficialCommand) {
      if (o.RunCommands)
        commands.push_back(&it);
      else
        res.Suggested.push_back(&it);
    } else if (it.Action == rules::kQuarantine) {
      (it.Requires.empty() ? moves : dependents).push_back(&it);
    } else {
      res.Failed.push_back(Failure{&it, Error::Newf("unknown action {}", text::Quote(it.Action.Text()))});
    }
  }
  // Every required item is tried before the items that need it.
  moves.insert(moves.end(), dependents.begin(), dependents.end());
  // Room for every move at once: a list of many thousands of items that
  // grows by doubling can end up half empty.
  res.Moved.reserve(moves.size());

  std::vector<rules::Rule> cleaners;
  if (!commands.empty()) {
    auto loaded = activeCleaners(e);
    if (!loaded) return fail(loaded.error());
    cleaners = std::move(*loaded);
  }

  const bool work = !moves.empty() || !commands.empty();
  fsop::Unlock unlock;
  if (work) {
    auto locked = fsop::Lock(e);
    if (!locked) return fail(locked.error());
    unlock = std::move(*locked);
  }

  if (!o.SkipExpire) {
    fsop::ExpireResult ex = fsop::Expire(e, o.Now(), o.MaxAge, o.MaxBytes);
    if (ex.Err) return fail(ex.Err->Wrap("expire quarantine"));
    res.Freed = ex.Freed;
  }
  if (!work) return Applied{std::move(res), std::nullopt};

  Gatekeepers gates;
  gates.stateDir = e.StateDir;
  {
    auto checker = protect::Load(e);
    if (!checker) return fail(checker.error());
    gates.protect = std::move(*checker);
  }
  gates.host = &e.Sys();
  gates.env = &e;
  gates.taken = e.Sys().Now();
  {
    auto open = inuse::Snapshot(ctx, e.Sys());
    if (!open) return fail(open.error());
    gates.open = std::move(*open);
  }

  auto started = runlog::Start(e, p, o.Now());
  if (!started) return fail(started.error());
  std::unique_ptr<runlog::Run> run = std::move(*started);
  res.RunID = run->ID();

  Status st = moveAll(ctx, e, *run, gates, req, p, moves, o, res);
  const size_t failedByMoves = res.Failed.size();
  if (st) st = runCommands(ctx, e, *run, gates, req, commands, cleaners, o, res);

  // The journal always gets its end, whatever stopped the run.
  if (Status closed = run->Close(o.Now(), true); !closed) {
    Error err = st ? closed.error() : Error::Join({st.error(), closed.error()});
    return Applied{std::move(res), std::move(err)};
  }
  if (!st) return Applied{std::move(res), st.error()};

  // A permanent run deletes its quarantine only when everything it was asked
  // to move was handled cleanly; a skipped item was left where it was, so it
  // does not hold the others back.
  if (o.Permanent && !res.Moved.empty() && failedByMoves == 0) {
    auto freed = fsop::Empty(e, res.RunID);
    if (!freed) return Applied{std::move(res), freed.error().Wrapf("empty quarantine of run {}", res.RunID)};
    res.Freed += *freed;
  }
  return Applied{std::move(res), std::nullopt};
}

// --- JSON ------------------------------------------------------------------------

namespace {

// Lists of items and results, written one record at a time into a json
// Stream or Tree: a run's result can list every item of a large plan.
template <typename Sink, typename T>
void putList(Sink& s, std::string_view key, const std::vector<T>& xs) {
  s.Key(key);
  s.BeginArray();
  for (const T& x : xs) {
    if constexpr (std::is_pointer_v<T>)
      s.Put(plan::ToJSON(*x));
    else
      s.Put(ToJSON(x));
  }
  s.EndArray();
}

template <typename Sink>
void emit(Sink& s, const ApplyResult& r) {
  s.BeginObject();
  s.Key("run_id");
  s.Put(r.RunID);
  putList(s, "moved", r.Moved);
  putList(s, "skipped", r.Skipped);
  putList(s, "failed", r.Failed);
  putList(s, "suggested", r.Suggested);
  if (!r.Cloned.empty()) putList(s, "cloned", r.Cloned);
  if (!r.Commands.empty()) putList(s, "commands", r.Commands);
  s.Key("bytes");
  s.Put(r.Bytes);
  s.Key("freed");
  s.Put(r.Freed);
  s.EndObject();
}

}  // namespace

json::Value ToJSON(const Failure& f) {
  json::Value v = json::Value::object();
  v["item"] = plan::ToJSON(*f.Item);
  v["error"] = f.Err.Message();
  return v;
}

json::Value ToJSON(const CommandResult& c) {
  json::Value v = json::Value::object();
  v["item"] = plan::ToJSON(*c.Item);
  v["exit_code"] = c.ExitCode;
  v["output"] = c.Output;
  if (c.Err) v["error"] = c.Err->Message();
  v["duration_ns"] = static_cast<int64_t>(c.Duration.count());
  return v;
}

json::Value ToJSON(const ApplyResult& r) {
  json::Tree t;
  emit(t, r);
  return t.Take();
}

void Write(json::Stream& s, const ApplyResult& r) { emit(s, r); }
void Write(json::Tree& t, const ApplyResult& r) { emit(t, r); }

}  // namespace kirv::engine
