// kirv large: big files nobody opened or changed for a long time, biggest
// first, numbered; only the numbers the user picks ever move.
#include <numeric>

#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/detail.hpp"
#include "cli/picks.hpp"

namespace kirv::cli {

namespace {

constexpr std::string_view largeTypeNames = "video, archive, disk-image or any";

Status runLarge(Command& c, const Args& args, CleanupFlags flags, std::string_view minSize, std::string_view olderThan,
                std::string_view type, std::string_view pick) {
  PickList picks = KIRV_TRY(foundPicks(c, pick));
  KIRV_TRY(checkFoundFlags(c, flags, picks));
  finders::LargeOptions opts;
  opts.MinSize = KIRV_TRY(sizeFlag("--min-size", minSize));
  opts.OlderThan = KIRV_TRY(ageFlag("--older-than", olderThan));
  if (!finders::ValidLargeType(type))
    return Fail(usageErr(Error::Newf("--type must be {}, not {}", largeTypeNames, text::Quote(type))));
  opts.Type = std::string(type);
  KIRV_TRY(checkFoundDirs(args));
  env::Env e = KIRV_TRY(loadEnv(c));
  opts.Now = e.Sys().Now();
  std::vector<std::string> roots = args.empty() ? std::vector<std::string>{e.Home} : args;

  if (!picks && useReview(c, flags))
    return runWarnedReview(c, e, "large", [e, roots, opts](const Context& ctx) -> Result<WarnedPlan> {
      LargePlan lp = KIRV_TRY(planLarge(ctx, e, roots, opts));
      return WarnedPlan{std::move(lp.plan), lp.warnings()};
    });

  LargePlan lp = KIRV_TRY(planLarge(c.Ctx(), e, roots, opts));
  writeWarnings(c, lp.warnings());
  std::vector<std::string> paths;
  for (const finders::File& f : lp.files) paths.push_back(f.Item.Path);
  json::Value data = foundList(largeRows(lp.files), lp.plan);
  ShowFunc show = [&](Writer& w) { writeLarge(e.Sys(), w, e.Home, lp.files, opts.MinSize, olderThan); };
  return runFound(c, "large", e, std::move(lp.plan), paths, picks, std::move(flags), show, data);
}

}  // namespace

void writeLarge(const env::Host& h, Writer& w, std::string_view home, const std::vector<finders::File>& files,
                int64_t minSize, std::string_view olderThan) {
  if (files.empty()) {
    w.Put(fmt::format("No file of at least {} that you have not used for {}.\n", output::Bytes(minSize), olderThan));
    return;
  }
  std::vector<std::vector<std::string>> rows;
  int64_t total = 0;
  for (const finders::File& f : files) {
    rows.push_back({std::to_string(rows.size() + 1), output::Bytes(f.Item.Bytes), foundDay(f.Used),
                    output::Tilde(home, f.Item.Path)});
    total += f.Item.Bytes;
  }
  w.Put(output::ReportTable(output::ReportStyle(w, h.Getenv), {"#", "Size", "Last used", "File"}, rows, {0, 1}));
  w.Put(fmt::format("\n{}, {}.\n", output::Plural(static_cast<int64_t>(files.size()), "file"), output::Bytes(total)));
}

std::unique_ptr<Command> newLargeCmd() {
  struct State {
    CleanupFlags flags;
    std::string minSize, olderThan, type, pick;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "large [DIR...]";
  c->Long =
      "Lists files of at least --min-size that were not opened or changed for\n"
      "--older-than, biggest first. It does not look inside ~/Library, app bundles,\n"
      "Photos libraries or git repositories. With no DIR it looks in your home folder.\n\n"
      "Nothing is chosen for you: files are risky, because only you know whether you\n"
      "still need them. Pick numbers from the list with --pick, e.g. --pick 1,3,5 or\n"
      "--pick 2-4; Kirv then asks before it moves them to quarantine.";
  c->ArgRule = cmdline::ArbitraryArgs();
  st->flags.addPlanFlag(*c);
  st->flags.addApplyFlags(*c);
  c->Flags().String(&st->minSize, "min-size", "", "500MB", "smallest file to list, e.g. 200MB, 2GB");
  c->Flags().String(&st->olderThan, "older-than", "", "90d", "not opened or changed for this long, e.g. 90d, 26w, 1y");
  c->Flags().String(&st->type, "type", "", "any", "only video, archive, disk-image or any");
  c->Flags().String(&st->pick, "pick", "", "", "move these numbers from the list, e.g. 1,3,5 or 2-4");
  c->Run = [st](Command& self, const Args& args) -> Status {
    return finish(self, "large", runLarge(self, args, st->flags, st->minSize, st->olderThan, st->type, st->pick));
  };
  return c;
}

}  // namespace kirv::cli
