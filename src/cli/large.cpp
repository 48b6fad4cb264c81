// kirv large: big files nobody opened or changed for a long time, biggest
// first, numbered; only the numbers the user picks ever move.
#include <numeric>

#include "base/text.hpp"
#include "base/time.hpp"
#include "cli/detail.hpp"
#include "cli/picks.hpp"
#include "engine/engine.hpp"

namespace kirv::cli {

namespace {

// Only the wording of the error below. finders::ValidLargeType decides what is accepted, so a new
// type has to be added in both places.
constexpr std::string_view largeTypeNames = "video, archive, disk-image or any";

// Numbers start at 1 and follow the order of files, exactly as the table of writeLarge does, so a
// number read from the JSON means the same file as one read from the screen.
json::Value largeJSON(const std::vector<finders::File>& files, const plan::Plan& p) {
  json::Value items = json::Value::array();
  int number = 0;
  for (const finders::File& f : files)
    items.push_back({{"number", ++number},
                     {"path", f.Item.Path},
                     {"bytes", f.Item.Bytes},
                     {"last_used", timefmt::RFC3339Nano(f.Used)},
                     {"type", f.Type},
                     {"explain", f.Item.Explain}});
  return foundList(std::move(items), p);
}

// All flag values and folders are checked before the environment is loaded and the search starts.
// The flags come by value because runFound takes them over at the end, while the command's shared
// state keeps its own.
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

  // With --pick the choice is already made, so the review screen is passed over and the numbers go
  // to runFound below.
  if (!picks && useReview(c, flags))
    return runWarnedReview(c, e, "large", [e, roots, opts](const Context& ctx) -> Result<WarnedPlan> {
      LargePlan lp = KIRV_TRY(planLarge(ctx, e, roots, opts));
      // The warnings travel with the plan here; the plain route writes them itself through
      // writeWarnings.
      return WarnedPlan{std::move(lp.plan), lp.warnings()};
    });

  LargePlan lp = KIRV_TRY(planLarge(c.Ctx(), e, roots, opts));
  writeWarnings(c, lp.warnings());
  // The paths keep the order of lp.files, so position 0 is the file shown as number 1. Reordering
  // one list without the other would make a picked number move a different file.
  std::vector<std::string> paths;
  for (const finders::File& f : lp.files) paths.push_back(f.Item.Path);
  // Must be built before runFound is called, because that call moves lp.plan away.
  json::Value data = largeJSON(lp.files, lp.plan);
  // Captures by reference, which holds because runFound is called within this scope. It reads
  // lp.files and not lp.plan, so moving the plan out does not affect it.
  ShowFunc show = [&](Writer& w) { writeLarge(e.Sys(), w, e.Home, lp.files, opts.MinSize, olderThan); };
  return runFound(c, "large", e, std::move(lp.plan), paths, picks, std::move(flags), show, data);
}

}  // namespace

// The size and age limits are used only in the message for an empty list. The age is printed as
// the user typed it, so 26w stays 26w.
void writeLarge(const env::Host& h, Writer& w, std::string_view home, const std::vector<finders::File>& files,
                int64_t minSize, std::string_view olderThan) {
  if (files.empty()) {
    w.Put(fmt::format("No file of at least {} that you have not used for {}.\n", output::Bytes(minSize), olderThan));
    return;
  }
  std::vector<std::vector<std::string>> rows;
  int64_t total = 0;
  for (const finders::File& f : files) {
    // The row count is read before the row is added, so the first file gets 0 + 1 = 1, in step
    // with the numbering of largeJSON.
    rows.push_back({std::to_string(rows.size() + 1), output::Bytes(f.Item.Bytes), foundDay(f.Used),
                    output::Tilde(home, f.Item.Path)});
    total += f.Item.Bytes;
  }
  w.Put(output::ReportTable(output::ReportStyle(w, h.Getenv), {"#", "Size", "Last used", "File"}, rows, {0, 1}));
  w.Put(fmt::format("\n{}, {}.\n", output::Plural(static_cast<int64_t>(files.size()), "file"), output::Bytes(total)));
}

// Refused folders come first, then the line about what could not be measured, which is left out
// when empty.
std::vector<std::string> LargePlan::warnings() const {
  std::vector<std::string> lines = refusedWarnings(refused);
  if (!unmeasured.empty()) lines.push_back(unmeasured);
  return lines;
}

// Searches, plans, then cuts the found files down to match the plan. The command shows and numbers
// lp.files but moves what the plan holds, so the two have to agree.
Result<LargePlan> planLarge(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                            const finders::LargeOptions& opts) {
  finders::LargeFound found = KIRV_TRY(finders::Large(ctx, e, roots, opts));
  std::vector<plan::Item> items;
  for (const finders::File& f : found.Files) items.push_back(f.Item);
  LargePlan lp;
  lp.plan = KIRV_TRY(engine::Plan(ctx, e, "large", items));
  // Needs the finished plan, so it follows engine::Plan. The path is the key that ties a found
  // file to its plan item.
  lp.files = keepFound(lp.plan, found.Files, [](const finders::File& f) -> const std::string& { return f.Item.Path; });
  lp.refused = found.Refused;
  lp.unmeasured = found.UnmeasuredWarning();
  return lp;
}

// The folders are settled when the tool is built, with the home folder standing in for an empty
// list; the clock is read only when the returned function runs.
PlanFunc largeTool(const env::Env& e, const std::vector<std::string>& folders, const std::string&) {
  std::vector<std::string> roots = folders.empty() ? std::vector<std::string>{e.Home} : folders;
  return [e, roots](const Context& ctx, const walk::Progress&) -> Result<plan::Plan> {
    finders::LargeOptions opts;
    opts.Now = e.Sys().Now();
    // These limits repeat the flag defaults of newLargeCmd: 500MB, 90d (24 * 90 = 2160 hours) and
    // any. Keep them equal, so the menu and a plain kirv large search alike.
    opts.MinSize = 500'000'000;
    opts.OlderThan = Duration(std::chrono::hours(24 * 90));
    opts.Type = "any";
    LargePlan lp = KIRV_TRY(planLarge(ctx, e, roots, opts));
    // The explicit move is needed: a member of a local variable is not moved by a plain return,
    // and the whole plan would be copied.
    return std::move(lp.plan);
  };
}

std::unique_ptr<Command> newLargeCmd() {
  struct State {
    CleanupFlags flags;
    std::string minSize, olderThan, type, pick;
  };
  // The string flags below are bound to these fields by address, so the state has to outlive this
  // function; the Run closure holds it.
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "large [DIR...]";
  c->Short = "Find big files you have not opened in a long time";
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
    // runLarge takes its own copy of the flags and may move from it; the text arguments are views
    // into the shared state, which stays put for the whole call.
    return finish(self, "large", runLarge(self, args, st->flags, st->minSize, st->olderThan, st->type, st->pick));
  };
  return c;
}

}  // namespace kirv::cli
