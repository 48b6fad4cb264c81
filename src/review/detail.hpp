// Internal parts of the review screen, shared by its source files and its
// tests: the model, its messages, and the text functions of the views.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "review/review.hpp"
#include "tui/tui.hpp"
#include "walk/walk.hpp"

namespace kirv::review::detail {

// --- fixed sizes ---------------------------------------------------------------

inline constexpr int maxWidth = 100;    // the screen never draws wider
inline constexpr int maxShown = 5;      // rows of a long group or skip list before its "more" row
inline constexpr int sizeW = 8;         // every size column
inline constexpr int rightPad = 6;      // cells between an item's size column and the right edge
inline constexpr int footLines = 5;     // status, rule, total, two key lines
inline constexpr int detailIndent = 8;  // detail lines under items, skips and commands
inline constexpr int groupRightW = 25;  // count, size and check box of a group header

// The group order.
inline constexpr std::array<rules::Risk::Value, 3> risks = {rules::kSafe, rules::kModerate, rules::kRisky};

// --- text ----------------------------------------------------------------------
// All widths are terminal cells: wide characters count 2, escapes 0.

int cells(std::string_view s);
std::string spaces(int n);
std::string fit(std::string_view line, int w);
std::string truncateEnd(std::string_view s, int w);
std::string truncateMiddle(std::string_view s, int w);
std::string padLeft(std::string_view s, int w);
std::string padRight(std::string_view s, int w);
std::vector<std::string> wrap(std::string_view text, int w);
std::vector<std::string> chunks(std::string_view s, int w);
// wrap without the cut: a word wider than w is broken into pieces of w, so
// every character stays (for commands a person types again).
std::vector<std::string> wrapWhole(std::string_view text, int w);
std::string commas(int64_t n);
// Each line after indent, in style when one is given.
void indented(std::vector<std::string>& out, const std::vector<std::string>& lines, std::string_view indent,
              const tui::Style* style = nullptr);
void append(std::vector<std::string>& out, const std::vector<std::string>& lines);
// Outside text made safe to show.
std::string clean(std::string_view s);
// Without trailing dots and blanks, the first letter upper case, one final
// dot; empty stays empty.
std::string sentence(std::string_view s);
// "9 March 2026", in local time.
std::string longDate(Time t);

// The styles of the screen, made once for the terminal's look.
struct Styles {
  explicit Styles(tui::Look look = {});
  tui::Style bold, dim;
  std::array<tui::Style, 3> risk;  // in the order of risks
  // The style of a risk word; plain for a risk outside the three.
  std::string riskText(const rules::Risk& risk, std::string_view s) const;
};

// --- the model -----------------------------------------------------------------

enum Screen : int { kScreenScanning = 0, kScreenList = 1, kScreenConfirm = 2, kScreenApplying = 3, kScreenReceipt = 4 };

enum RowKind : int { kRowGroup = 0, kRowItem = 1, kRowMore = 2, kRowSkip = 3, kRowSkipMore = 4, kRowCommand = 5 };

struct Group {
  rules::Risk risk;
  std::vector<size_t> items;  // positions in the plan's Items, largest first
  bool open = false;
  bool showAll = false;
};

struct Row {
  RowKind kind = kRowGroup;
  size_t group = 0;
  size_t index = 0;
  bool operator==(const Row&) const = default;
};

// The shape of the engine's apply step.
using ApplyFunc = std::function<Result<engine::Applied>(const Context& ctx, const env::Env& e, const plan::Plan& p,
                                                        const engine::Options& o)>;

// A running apply. The task writes result and err before it closes done;
// the loop reads them only after it has seen done closed.
struct ApplyRun {
  Context ctx = Context::Background();  // the apply's own; cancelling it stops the apply after its current item
  tui::Done done;
  Time start{};
  std::optional<engine::ApplyResult> result;
  std::optional<Error> err;
};

// Messages of the screen's own.
struct ScanMsg {
  std::string path;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
};
struct PlanMsg {
  std::shared_ptr<plan::Plan> plan;  // absent with an error
  std::optional<Error> err;
};
struct ProgressMsg {
  int done = 0;
};
struct ApplyMsg {};

// What the selected items of the groups add up to.
struct SelectionCount {
  int count = 0;
  int64_t bytes = 0;
  std::array<int, 3> perRisk{};  // in the order of risks
};

// The body of the list as blocks of lines: a row, or one of the two
// headings in front of the skipped paths and the commands.
struct Block {
  static constexpr int skipHeading = -1;
  static constexpr int commandHeading = -2;
  int row;  // position in the rows, or one of the headings
  int first;
  int count;
};
struct Layout {
  std::vector<Block> blocks;
  int total = 0;           // body lines
  int start = 0, end = 0;  // the cursor row's lines
  bool nothing = false;    // no rows at all
};

class Model : public tui::Model {
 public:
  Model(Context ctx, env::Env e, config::Config cfg, PlanFunc planFn, WhyFunc why);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::vector<std::string> View() override;

  // Renders with this look from now on.
  void setLook(tui::Look look);

  // --- state (fields in the order of the screen's description) ---
  Context ctx;
  env::Env env;
  PlanFunc planFn;
  ApplyFunc applyFn;
  config::Config cfg;
  WhyFunc why;
  std::function<Time()> now;
  std::string name = "review";
  std::string looking = "Scanning caches";
  int width = 80, height = 24;
  Screen scr = kScreenScanning;
  bool help = false;
  std::string status;
  bool cancelled = false;
  std::optional<Error> fatal;
  bool motion = false;
  tui::Spinner spin;
  ScanMsg scanned;
  std::shared_ptr<tui::Queue<ScanMsg>> scanCh;
  std::shared_ptr<tui::Queue<PlanMsg>> planCh;
  Context scanCtx;
  std::shared_ptr<plan::Plan> plan;
  std::array<Group, 3> groups;
  std::vector<size_t> commands;
  int cursor = 0;
  int offset = 0;
  std::set<size_t> pinned;
  int armed = -1;
  std::string filter;
  bool filtering = false;
  bool allSkips = false;
  std::shared_ptr<const plan::Plan> todo;  // what the apply was given: its result points into it
  int done = 0;
  std::shared_ptr<tui::Queue<ProgressMsg>> progCh;
  std::shared_ptr<ApplyRun> run;
  bool stopping = false;
  bool permanent = false;

  // The loop was told to end.
  bool closed = false;
  // How the model hands a function to the loop. Tests replace it to run the
  // functions themselves; what names the function ("scan", "waitScan",
  // "apply", "waitApply").
  std::function<tui::Cmd(std::string_view what, tui::Cmd::Fn fn)> command;

  // --- model and tasks ---
  void setPlan(std::shared_ptr<plan::Plan> p);
  plan::Plan selectedPlan() const;
  tui::Cmd apply();
  void applied();
  bool deleted() const;
  std::string shortPath(std::string_view path) const;
  std::string itemName(const plan::Item& it) const;
  // The last element of the item's path.
  std::string fileName(const plan::Item& it) const;
  tui::Cmd waitScan();
  tui::Cmd waitApply();
  void stopScan() const { scanCtx.Cancel(); }
  tui::Cmd quit();

  // --- rows, keys and selection ---
  tui::Cmd key(const tui::Key& k);
  tui::Cmd listKey(const tui::Key& k);
  void filterKey(const tui::Key& k);
  void paste(const tui::Paste& p);
  tui::Cmd confirmKey(const tui::Key& k);
  const std::vector<Row>& rows() const;
  std::optional<Row> current();
  const std::vector<size_t>& visible(size_t g) const;
  const std::vector<size_t>& visibleSkips() const;
  const std::vector<size_t>& visibleCommands() const;
  bool matches(std::initializer_list<std::string_view> texts) const;
  void setFilter(std::string f);
  void toggle();
  void toggleItem(size_t i);
  void toggleGroup(size_t g);
  void selectSafe();
  void setSelected(const std::vector<size_t>& items, bool on);
  const plan::Item* required(const plan::Item& it) const;
  void dropOrphans();
  void expand();
  void collapse();
  bool enterExpands();
  SelectionCount selection() const;
  void toConfirm();
  int itemsListed() const;

  // --- views ---
  std::string rule() const;
  std::string title(std::string_view scr, std::string_view right = {}) const;
  std::string cue() const;
  std::string pointer(bool at) const;
  std::vector<std::string> scanView() const;
  std::vector<std::string> listView();
  std::vector<std::string> helpView() const;
  int bodyHeight() const;
  Layout body(const std::vector<Row>& rs) const;
  std::vector<std::string> bodyLines(const Layout& l, const std::vector<Row>& rs, int from, int to) const;
  std::string heading(std::string_view title, std::string_view note) const;
  std::string skipHeading() const;
  void scroll();
  std::vector<std::string> rowLines(const Row& r, bool at) const;
  std::vector<std::string> groupLines(size_t g, bool at) const;
  std::string itemLine(const plan::Item& it, bool at) const;
  std::vector<std::string> itemDetails(size_t i) const;
  std::string moreLine(size_t n, bool at) const;
  std::pair<std::string, std::string> skipReason(const plan::Skip& s) const;
  std::vector<std::string> skipLines(const plan::Skip& s, bool at) const;
  std::vector<std::string> commandLines(const plan::Item& it, bool at) const;
  std::string totalLine() const;
  std::vector<std::string> keyLines();

  std::string retention() const;
  std::vector<std::string> confirmView() const;
  std::vector<std::string> box(const std::vector<std::string>& body, int boxW) const;
  std::vector<std::string> applyingView() const;
  std::string progressBar(int done, int total, int w) const;
  std::vector<std::string> receiptView() const;
  std::vector<std::string> commandPair(std::string_view label, std::string_view command) const;
  std::vector<std::string> fitLines(std::vector<std::string> lines, int limit) const;

  Styles st;

 private:
  // The matching items of each group, the matching skips and commands, for
  // the filter they were found with.
  void refilter();
  std::array<std::vector<size_t>, 3> shown_;
  std::vector<size_t> shownSkips_;
  std::vector<size_t> shownCommands_;
  uint64_t filterGen_ = 0;                        // counts the filters applied
  std::unordered_map<std::string, size_t> byID_;  // first item of each id
  std::vector<int8_t> groupOf_;                   // each item's group; -1 for none
  // The rows, and what they were built from.
  struct RowsKey {
    const plan::Plan* plan;
    uint64_t filter;
    std::array<std::pair<bool, bool>, 3> groups;  // open, showAll
    bool allSkips;
    bool operator==(const RowsKey&) const = default;
  };
  mutable std::optional<RowsKey> rowsFor_;
  mutable std::vector<Row> rows_;
  // Each item's display name, source and short path, lowered and joined
  // with newlines (which a filter cannot hold); made on the first filter.
  mutable std::vector<std::string> hay_;
};

// Runs the loop on a model made by the caller; Run and RunTitled use it with
// the engine's apply step.
Closed runModel(const Context& ctx, Model& m, const tui::Options& io);

}  // namespace kirv::review::detail
