// The review's model: how it opens, the messages it handles, and the two
// background tasks (the scan with its planning, and the apply).
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "output/output.hpp"
#include "review/detail.hpp"
#include "review/review.hpp"

namespace kirv::review::detail {

namespace {

// The spinner of the scan screen.
const std::vector<std::string> cueFrames = {".  ", ".. ", "..."};
constexpr auto cueInterval = std::chrono::nanoseconds(333'333'333);

}  // namespace

Model::Model(Context c, env::Env e, config::Config conf, PlanFunc p, WhyFunc w)
    : ctx(std::move(c)),
      env(std::move(e)),
      planFn(std::move(p)),
      applyFn([](const Context& c, const env::Env& e, const plan::Plan& p, const engine::Options& o) {
        return engine::Apply(c, e, p, o);
      }),
      cfg(std::move(conf)),
      why(std::move(w)),
      // env is set by now: the clock and the variables are the run's host's.
      now(env.Sys().Now),
      motion(env.Sys().Getenv("NO_COLOR").empty() && env.Sys().Getenv("TERM") != "dumb"),
      spin(cueFrames, std::chrono::duration_cast<tui::Clock::duration>(cueInterval)),
      scanCh(std::make_shared<tui::Queue<ScanMsg>>(16)),
      planCh(std::make_shared<tui::Queue<PlanMsg>>(1)),
      scanCtx(ctx.WithCancel()),
      progCh(std::make_shared<tui::Queue<ProgressMsg>>(64)),
      command([](std::string_view, tui::Cmd::Fn fn) { return tui::Cmd(std::move(fn)); }) {}

void Model::setLook(tui::Look look) { st = Styles(look); }

tui::Cmd Model::quit() {
  closed = true;
  return tui::Cmd::Quit();
}

tui::Cmd Model::Init() {
  // The scan runs as one of the loop's commands, so the loop waits for it
  // before it returns; when the loop ends first, the scan is cancelled.
  tui::Cmd scan = command(
      "scan", [fn = planFn, scanCtx = scanCtx, scanCh = scanCh, planCh = planCh](const Context& loop) -> tui::Msg {
        auto stop = loop.OnDone([scanCtx] { scanCtx.Cancel(); });
        auto got = fn(scanCtx, [scanCh](const walk::Event& e) {
          scanCh->Offer(ScanMsg{e.Path, e.Files, e.Bytes, e.Errors});
        });
        PlanMsg m;
        if (got)
          m.plan = std::make_shared<plan::Plan>(std::move(*got));
        else
          m.err = got.error();
        planCh->Offer(std::move(m));
        return {};
      });
  if (motion) return tui::Cmd::Batch({std::move(scan), spin.Tick(), waitScan()});
  return tui::Cmd::Batch({std::move(scan), waitScan()});
}

tui::Cmd Model::waitScan() {
  return command("waitScan", [scanCh = scanCh, planCh = planCh](const Context& loop) -> tui::Msg {
    auto got = tui::Either(loop, *scanCh, *planCh);
    if (auto* s = std::get_if<1>(&got)) return *s;
    if (auto* p = std::get_if<2>(&got)) return *p;
    return {};
  });
}

tui::Cmd Model::waitApply() {
  return command("waitApply", [progCh = progCh, run = run](const Context& loop) -> tui::Msg {
    auto got = tui::Either(loop, *progCh, run->done);
    if (auto* p = std::get_if<1>(&got)) return *p;
    if (got.index() == 2) return ApplyMsg{};
    return {};
  });
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  tui::Cmd next;
  if (const PlanMsg* p = msg.As<PlanMsg>()) {
    if (p->err) {
      fatal = p->err;
      return quit();
    }
    setPlan(p->plan);
  } else if (msg.Is<tui::SpinnerTick>()) {
    // Off the scan screen the tick is dropped, so the animation stops.
    if (scr == kScreenScanning) next = spin.Update(msg);
  } else if (const ScanMsg* s = msg.As<ScanMsg>()) {
    if (scr == kScreenScanning) {
      scanned = *s;
      next = waitScan();
    }
  } else if (const ProgressMsg* p = msg.As<ProgressMsg>()) {
    if (scr == kScreenApplying) {
      done = std::max(done, p->done);
      next = waitApply();
    }
  } else if (msg.Is<ApplyMsg>()) {
    applied();
  } else if (const tui::Key* k = msg.As<tui::Key>()) {
    next = key(*k);
  } else if (const tui::Paste* p = msg.As<tui::Paste>()) {
    paste(*p);
  } else if (const tui::WindowSize* w = msg.As<tui::WindowSize>()) {
    width = std::min(w->Width, maxWidth);
    height = w->Height;
  }
  scroll();
  return next;
}

void Model::setPlan(std::shared_ptr<plan::Plan> p) {
  plan = std::move(p);
  commands.clear();
  byID_.clear();
  hay_.clear();
  std::vector<plan::Item>& items = plan->Items;
  for (size_t i = 0; i < items.size(); i++) byID_.emplace(items[i].ID, i);

  for (size_t g = 0; g < risks.size(); g++) {
    Group& gr = groups[g];
    gr = Group{risks[g], {}, risks[g] != rules::kRisky, false};
    for (size_t i = 0; i < items.size(); i++) {
      if (items[i].Risk != risks[g] || items[i].Action != rules::kQuarantine) continue;
      gr.items.push_back(i);
      // A risky group opens only for a person who already chose one of its
      // items (by a flag or in a plan file).
      if (items[i].Selected) gr.open = true;
    }
    std::stable_sort(gr.items.begin(), gr.items.end(), [&items](size_t a, size_t b) {
      if (items[a].Bytes != items[b].Bytes) return items[a].Bytes > items[b].Bytes;
      return items[a].Path < items[b].Path;
    });
  }
  groupOf_.assign(items.size(), -1);
  for (size_t g = 0; g < groups.size(); g++)
    for (size_t i : groups[g].items) groupOf_[i] = static_cast<int8_t>(g);
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].Action == rules::kOfficialCommand) commands.push_back(i);
    // Only what the list can show may be applied.
    if (groupOf_[i] < 0) items[i].Selected = false;
  }
  refilter();
  scr = kScreenList;
  cursor = 0;
  offset = 0;
}

plan::Plan Model::selectedPlan() const {
  plan::Plan p;
  p.SchemaVersion = plan->SchemaVersion;
  p.Kind = plan->Kind;
  p.CreatedAt = plan->CreatedAt;
  p.Home = plan->Home;
  for (size_t i = 0; i < plan->Items.size(); i++)
    if (groupOf_[i] >= 0 && plan->Items[i].Selected) p.Items.push_back(plan->Items[i]);
  p.Skipped = plan->Skipped;
  return p;
}

tui::Cmd Model::apply() {
  auto p = std::make_shared<const plan::Plan>(selectedPlan());
  auto r = std::make_shared<ApplyRun>();
  // A child of the caller's context, not of the scan's, which may be gone.
  r->ctx = ctx.WithCancel();
  r->start = now();
  run = r;
  todo = p;
  done = 0;
  scr = kScreenApplying;
  status.clear();

  engine::Options o = engine::DefaultOptions();
  o.Permanent = permanent;
  o.RunCommands = false;
  o.SkipExpire = false;
  o.MaxAge = cfg.MaxAge;
  o.MaxBytes = cfg.MaxBytes;
  o.Now = now;
  o.Progress = [progCh = progCh](int n, int, const plan::Item&) { progCh->Offer(ProgressMsg{n}); };
  o.Command = nullptr;

  tui::Cmd task = command("apply", [fn = applyFn, e = env, p, o, r](const Context& loop) -> tui::Msg {
    struct Closer {
      ApplyRun& r;
      ~Closer() { r.done.Close(); }
    } close{*r};
    // The loop ending (the terminal gone, the caller's context ended) stops
    // the apply after its current item; the loop then waits for this task.
    auto stop = loop.OnDone([r] { r->ctx.Cancel(); });
    Result<engine::Applied> a = fn(r->ctx, e, *p, o);
    if (a) {
      r->result = std::move(a->Result);
      r->err = std::move(a->Err);
    } else {
      r->err = a.error();
    }
    return {};
  });
  return tui::Cmd::Batch({std::move(task), waitApply()});
}

void Model::applied() {
  if (!run) return;
  run->ctx.Cancel();
  if (run->result) {
    const engine::ApplyResult& r = *run->result;
    done = static_cast<int>(r.Moved.size() + r.Skipped.size() + r.Failed.size());
  }
  scr = kScreenReceipt;
}

bool Model::deleted() const {
  return permanent && run && !run->err && run->result && !run->result->Moved.empty() && run->result->Failed.empty();
}

std::string Model::shortPath(std::string_view path) const {
  if (env.Home.empty()) return clean(path);
  return clean(output::Tilde(env.Home, path));
}

std::string Model::itemName(const plan::Item& it) const {
  if (!it.Source.empty()) {
    std::string s = it.Source;
    for (char& c : s)
      if (c == '.' || c == '-' || c == '_' || c == ':') c = ' ';
    return clean(s);
  }
  return fileName(it);
}

std::string Model::fileName(const plan::Item& it) const {
  size_t slash = it.Path.rfind('/');
  return clean(slash == std::string::npos ? it.Path : it.Path.substr(slash + 1));
}

Closed runModel(const Context& ctx, Model& m, const tui::Options& io) {
  Status st = tui::Run(ctx, m, io);
  // The loop has waited for the scan and the apply; this only releases
  // their contexts.
  m.stopScan();
  Closed out;
  out.Outcome.Cancelled = m.cancelled || ctx.Done();
  if (m.run) {
    m.run->ctx.Cancel();
    m.run->done.Wait(Context::Background());
    out.Outcome.Plan = m.todo;
    out.Outcome.Result = m.run->result;
    out.Outcome.Err = m.run->err;
    out.Outcome.Start = m.run->start;
    out.Outcome.Deleted = m.deleted();
  }
  if (!st) {
    if (!st.error().Is(tui::ErrInterrupted) && !st.error().Is(tui::ErrKilled)) {
      out.Err = st.error();
      return out;
    }
    out.Outcome.Cancelled = true;
  }
  out.Err = m.fatal;
  return out;
}

}  // namespace kirv::review::detail

namespace kirv::review {

Closed Run(const Context& ctx, const env::Env& e, const config::Config& cfg, const PlanFunc& planFn, const WhyFunc& why,
           const tui::Options& io) {
  detail::Model m(ctx, e, cfg, planFn, why);
  m.setLook(tui::DetectLook(io));
  return detail::runModel(ctx, m, io);
}

Closed RunTitled(const Context& ctx, const env::Env& e, const config::Config& cfg, std::string_view title,
                 const PlanFunc& planFn, const WhyFunc& why, const tui::Options& io) {
  detail::Model m(ctx, e, cfg, planFn, why);
  m.setLook(tui::DetectLook(io));
  m.name = detail::clean(title);
  m.looking = "Looking";
  return detail::runModel(ctx, m, io);
}

}  // namespace kirv::review
