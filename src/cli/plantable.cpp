// The plan table: what would move, grouped by risk and by source, with
// totals; the paths left out and why; the official commands; the notes and
// administrator hints; and the warning printed before a question when
// commands will run.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/applypath.hpp"

namespace kirv::cli {

// One group for each mix of risk, source and selected state, so a source with both picked and
// unpicked items appears twice. The groups hold pointers to the caller's items, which must outlive
// them. Two selected safe items of one source with 5 and 9 bytes become one group of 14 bytes, the
// 9 listed first.
std::vector<Group> groupItems(const std::vector<const plan::Item*>& items) {
  std::vector<Group> groups;
  for (const plan::Item* item : items) {
    const plan::Item& it = *item;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.risk == it.Risk && g.source == it.Source && g.selected == it.Selected;
    });
    if (g == groups.end()) {
      groups.push_back(Group{it.Risk, it.Source, it.Selected, {}, 0});
      // push_back may move the vector's storage, which makes the old iterator invalid, so it is
      // taken again from the end.
      g = groups.end() - 1;
    }
    g->items.push_back(&it);
    g->bytes += it.Bytes;
  }
  for (Group& g : groups)
    std::stable_sort(g.items.begin(), g.items.end(), [](const plan::Item* a, const plan::Item* b) {
      // Largest first; equal sizes fall back to the path, so the output does not depend on the
      // order of the search.
      if (a->Bytes != b->Bytes) return a->Bytes > b->Bytes;
      return a->Path < b->Path;
    });
  // Risk rank comes first, which puts groups of equal risk side by side; writePlanTable relies on
  // that to print one heading for each risk. Within a risk, selected groups come before unselected
  // ones, then sources go by name.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (riskRank(a.risk) != riskRank(b.risk)) return riskRank(a.risk) < riskRank(b.risk);
    if (a.selected != b.selected) return a.selected;
    return a.source < b.source;
  });
  return groups;
}

// anySelected changes only the risky heading. An unknown risk gets a heading too, with its text
// quoted, so its items still show up in the table.
std::string riskHeading(const rules::Risk& risk, bool anySelected) {
  if (risk == rules::kSafe) return "Safe \u2014 rebuilt automatically";
  if (risk == rules::kModerate) return "Moderate \u2014 rebuilt, but may take time or a download";
  if (risk == rules::kRisky)
    return anySelected ? "Risky \u2014 selected with --risk risky; these may lose something"
                       : "Risky \u2014 not selected; use --risk risky";
  return "Unknown risk " + text::Quote(risk.Text());
}

namespace {

std::string notSelectedHeading(const plan::Plan& p, const std::vector<Group>& unselected) {
  bool risky =
      std::any_of(unselected.begin(), unselected.end(), [](const Group& g) { return g.risk == rules::kRisky; });
  // A single risky group is enough for the --risk hint, but only for these three kinds of plan; a
  // clean plan names its own filters, and any other kind gets the neutral line.
  if (risky && (p.Kind == "uninstall" || p.Kind == "reset" || p.Kind == "packages"))
    return "Not selected \u2014 use --risk risky to select them";
  if (p.Kind == "clean") return "Not selected \u2014 left out by --risk, --only or --exclude";
  return "Not selected \u2014 Kirv leaves them where they are";
}

bool isCommand(const plan::Item& it) { return it.Action == rules::kOfficialCommand; }

// The commands a table lists, and how many it leaves out.
struct ShownCommands {
  std::vector<const plan::Item*> items;
  size_t left_out = 0;
};

// An empty filter lets every command through. Those it turns down are counted, so the table can
// say that something is missing instead of dropping it silently.
ShownCommands filterCommands(const std::vector<const plan::Item*>& items, const CommandFilter& known) {
  ShownCommands out;
  for (const plan::Item* it : items) {
    if (!known || known(*it))
      out.items.push_back(it);
    else
      ++out.left_out;
  }
  return out;
}

std::string leftOutLine(size_t n) {
  if (n == 1) return "  (1 command left out: Kirv would not run it for its source)\n";
  return fmt::format("  ({} commands left out: Kirv would not run them for their source)\n", n);
}

}  // namespace

// When all items share one explanation it is printed once under the title; otherwise each path
// carries its own. The title's count and size cover the whole group, also the paths that are cut
// off below.
void writeGroup(Writer& w, const output::Style& st, std::string_view home, const Group& g, bool markUnselected,
                bool verbose) {
  std::string title = g.source + " \u00b7 " + output::Plural(static_cast<int64_t>(g.items.size()), "item");
  if (markUnselected) title += " \u00b7 not selected";
  w.Put(output::Row(2, title, output::Bytes(g.bytes)) + "\n");

  // all_of is true for an empty group, so the line below must also check for items before it calls
  // front().
  bool shared = std::all_of(g.items.begin(), g.items.end(),
                            [&](const plan::Item* it) { return it->Explain == g.items.front()->Explain; });
  if (shared && !g.items.empty()) w.Put(output::Wrapped(st, 4, output::TildeText(home, g.items.front()->Explain)));

  // The cut applies only above maxPaths: a group of exactly that many items is shown whole, with
  // no "more" line.
  size_t show = verbose || g.items.size() <= maxPaths ? g.items.size() : maxPaths;
  for (size_t i = 0; i < show; ++i) {
    const plan::Item& it = *g.items[i];
    w.Put(output::Row(4, output::Tilde(home, it.Path), output::Bytes(it.Bytes)) + "\n");
    if (!shared) w.Put(output::Wrapped(st, 6, output::TildeText(home, it.Explain)));
  }
  if (show < g.items.size()) w.Put(fmt::format("    \u2026 and {} more\n", g.items.size() - show));
}

void writeCommands(Writer& w, const output::Style& st, std::string_view home,
                   const std::vector<const plan::Item*>& items, const CommandFilter& known) {
  ShownCommands cmds = filterCommands(items, known);
  for (const plan::Item* it : cmds.items) {
    // A command without a known size gets an empty last column; the loop below strips the padding
    // this leaves, so the printed command has no trailing spaces.
    std::string line = output::Row(2, output::ShellCommand(it->Command), it->Bytes > 0 ? output::Bytes(it->Bytes) : "");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    w.Put(line + "\n");
    w.Put(output::Wrapped(st, 4, output::TildeText(home, it->Explain)));
  }
  if (cmds.left_out > 0) w.Put(leftOutLine(cmds.left_out));
}

// Splits the plan into moves and commands, then prints in a fixed order: items that regenerate by
// risk, the other items by selection, the total, the skips, and the commands. runCommands decides
// whether commands are announced as Kirv's to run or left to the user; selectedOnly hides every
// unselected item.
void writePlanTable(const env::Host& h, Writer& w, const plan::Plan& p, const ReasonFunc& why, bool verbose,
                    bool runCommands, const CommandFilter& known, bool selectedOnly) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  const std::string& home = p.Home;
  bool headed = false;
  // Puts a blank line before each heading but the first, so the table does not open with an empty
  // line.
  auto heading = [&](std::string_view text) {
    w.Put((headed ? "\n" : "") + st.Bold(text) + "\n");
    headed = true;
  };

  // The lists point into the plan: a plan can hold many thousands of items.
  std::vector<const plan::Item*> moves, commands, unselectedCommands;
  bool anyCommand = false;
  for (const plan::Item& it : p.Items) {
    // Skipped before any sorting into lists, so in this mode unpicked items count in no section,
    // not even in the "Nothing found" check.
    if (selectedOnly && !it.Selected) continue;
    if (!isCommand(it)) {
      moves.push_back(&it);
      continue;
    }
    // Set for unselected commands as well. Without runCommands an unselected command goes into
    // neither list and is not printed at all.
    anyCommand = true;
    if (it.Selected)
      commands.push_back(&it);
    else if (runCommands)
      unselectedCommands.push_back(&it);
  }
  // A plan of commands alone counts as something found only when Kirv will run them. Otherwise
  // this line is printed and the commands may still follow as ones the user can run.
  if (moves.empty() && !(runCommands && anyCommand)) w.Put("Nothing found that Kirv can move.\n");

  std::vector<const plan::Item*> regenerating, other;
  for (const plan::Item* it : moves) (it->Regenerates ? regenerating : other).push_back(it);

  std::vector<Group> groups = groupItems(regenerating);
  // Each round takes the run of groups with one risk. The inner loop finds its end and learns
  // whether any group in it is selected, which the heading needs before the first group is
  // written. With risks safe, safe, risky the rounds cover groups 0 to 1 and then 2.
  for (size_t i = 0; i < groups.size();) {
    size_t end = i;
    bool anySelected = false;
    while (end < groups.size() && groups[end].risk == groups[i].risk) anySelected |= groups[end++].selected;
    heading(riskHeading(groups[i].risk, anySelected));
    for (; i < end; ++i) {
      // An unselected group is marked unless its heading says so already, as the risky heading
      // does when nothing under it is selected.
      bool mark = !groups[i].selected && (groups[i].risk != rules::kRisky || anySelected);
      writeGroup(w, st, home, groups[i], mark, verbose);
    }
  }

  std::vector<Group> selected, unselected;
  // Moving the groups out is fine because the vector is a temporary, and the item pointers inside
  // still refer to the plan. Each half keeps the sorted order.
  for (Group& g : groupItems(other)) (g.selected ? selected : unselected).push_back(std::move(g));
  if (!selected.empty()) heading("To move");
  for (const Group& g : selected) writeGroup(w, st, home, g, false, verbose);
  if (!unselected.empty()) heading(notSelectedHeading(p, unselected));
  for (const Group& g : unselected) writeGroup(w, st, home, g, false, verbose);

  // The total counts selected moves only. Commands stay out of it, as the texts further down tell
  // the user, and with no moves at all the line is dropped.
  if (!moves.empty()) {
    int64_t count = 0, total = 0;
    for (const plan::Item* it : moves)
      if (it->Selected) {
        ++count;
        total += it->Bytes;
      }
    w.Put("\n" +
          st.Bold(output::Row(0, "Total selected \u00b7 " + output::Plural(count, "item"), output::Bytes(total))) +
          "\n");
  }

  writeSkips(w, st, home, "Not touched", p.Skipped, why, verbose);

  if (!commands.empty()) {
    // Decides only the wording: "run after the moves above" would be wrong when no move is
    // selected.
    bool anyMoveSelected = std::any_of(moves.begin(), moves.end(), [](const plan::Item* it) { return it->Selected; });
    if (runCommands) {
      w.Put("\n" + st.Bold("Commands Kirv will run") + "\n");
      w.Put(output::Wrapped(st, 2,
                            anyMoveSelected
                                ? "Each one is the owning tool's own cleanup, run after the moves above. These "
                                  "commands are not undoable. Their sizes are not in the total."
                                : "Each one is the owning tool's own cleanup. These commands are not undoable."));
    } else {
      w.Put("\n" + st.Bold("Commands you can run") + "\n");
      w.Put("  Kirv does not run these. Their sizes are not in the total, and they may cover items listed above.\n");
    }
    writeCommands(w, st, home, commands, known);
  }
  // Filled only when runCommands is set, so this section never appears beside "Commands you can
  // run".
  if (!unselectedCommands.empty()) {
    w.Put("\n" + st.Bold("Commands not selected") + "\n");
    w.Put("  Kirv does not run these.\n");
    writeCommands(w, st, home, unselectedCommands, known);
  }
}

void writeNotes(const env::Host& h, Writer& w, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  output::Style st = output::ReportStyle(w, h.Getenv);
  w.Put("\n" + st.Bold("Left out") + "\n");
  for (const std::string& note : notes) {
    std::string safe;
    // Each note is split into words and joined again with single spaces, so its own line breaks
    // cannot upset the layout, and each word is made printable before it reaches the terminal.
    for (const std::string& word : text::Fields(note)) safe += (safe.empty() ? "" : " ") + text::Printable(word);
    // Later lines are indented by 4, so 74 columns of text end at column 78 at most.
    std::vector<std::string> lines = output::Wrap(safe, 74);
    for (size_t i = 0; i < lines.size(); ++i) w.Put((i == 0 ? "  " : "    ") + lines[i] + "\n");
  }
}

// Shows the actions only; nothing here starts a command. An empty list prints nothing, not even
// the heading.
void writeAdmin(const env::Host& h, Writer& w, const std::vector<optimize::AdminAction>& admin) {
  if (admin.empty()) return;
  output::Style st = output::ReportStyle(w, h.Getenv);
  w.Put("\n" + st.Bold("Needs admin \u2014 Kirv never runs sudo") + "\n");
  w.Put(output::Wrapped(st, 2, "Type these in Terminal yourself, and only if you have the problem they fix."));
  for (const optimize::AdminAction& a : admin) {
    w.Put("  " + text::Printable(a.Title) + "\n");
    w.Put("    " + text::Printable(a.Command) + "\n");
    w.Put(output::Wrapped(st, 4, a.Explain));
  }
}

// Treats every item as a command that will run, without looking at its action or selection, so the
// caller must pass only those. The same filter as in the table keeps the two lists and their
// left-out counts in step.
void writeCommandWarning(Writer& w, const std::vector<plan::Item>& items, bool afterMoves, std::string_view why,
                         const CommandFilter& known) {
  std::vector<const plan::Item*> all;
  for (const plan::Item& it : items) all.push_back(&it);
  ShownCommands cmds = filterCommands(all, known);
  // Built up as one string and written with a single Put, so the warning reaches the writer in one
  // piece before the question.
  std::string out =
      afterMoves ? "Kirv will run these commands after moving the items:\n" : "Kirv will run these commands:\n";
  for (const plan::Item* it : cmds.items) out += "  " + text::Printable(output::ShellCommand(it->Command)) + "\n";
  if (cmds.left_out > 0) out += leftOutLine(cmds.left_out);
  out += "These commands are not undoable.\n";
  if (!why.empty()) out += text::Printable(why) + "\n";
  w.Put(out);
}

}  // namespace kirv::cli
