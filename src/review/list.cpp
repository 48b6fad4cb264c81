// The scan screen, the list with its groups, items, skipped paths and
// commands, the key hints, and the key list.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "output/output.hpp"
#include "review/detail.hpp"
#include "rules/rules.hpp"

namespace kirv::review::detail {

namespace {

// Any risk other than the three known ones is still shown, as its own text in capitals, so the
// result depends on the plan's data and not just on this list.
std::string riskWord(const rules::Risk& risk) {
  if (risk == rules::kSafe) return "SAFE";
  if (risk == rules::kModerate) return "MODERATE";
  if (risk == rules::kRisky) return "RISKY";
  std::string up(risk.Text());
  // Only the letters a to z are changed; all other bytes, including those of multi-byte
  // characters, pass through as they are.
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up;
}

std::string riskLabel(const rules::Risk& risk) {
  if (risk == rules::kSafe) return "Safe to recreate";
  if (risk == rules::kModerate) return "Needs review";
  if (risk == rules::kRisky) return "May contain personal data";
  return "";
}

// The total is tested first so that a group with nothing in it shows an empty box rather than a
// full one: 0 of 0 gives [ ], 2 of 5 gives [-], and 5 of 5 gives [x].
std::string checkbox(size_t selected, size_t total) {
  if (total > 0 && selected == total) return "[x]";
  if (selected > 0) return "[-]";
  return "[ ]";
}

// Name and path widths of an item line with room cells after its check box.
struct Cols {
  int name, path;
};
// Both results make the text of an item line room - 15 cells wide, which leaves one gap cell
// before the size in itemLine. With room 72 the name gets (144 - 30) / 5 = 22 cells and the path
// 72 - 22 - 16 = 34, where 16 includes the space between the two. At room 47 the formula gives 12,
// which the clamp raises to 14.
Cols columns(int room) {
  if (room >= 47) {
    int name = std::clamp((2 * room - 30) / 5, 14, 28);
    return {name, room - name - 16};
  }
  // A path width of 0 tells itemLine to leave the path column out.
  return {room - 15, 0};
}

const std::string detailPad(detailIndent, ' ');

}  // namespace

// --- shared pieces ------------------------------------------------------------------

std::string Model::title(std::string_view screenName, std::string_view right) const {
  std::string left = st.bold("kirv / " + std::string(screenName));
  if (right.empty()) return left;
  // The cut leaves room for at least one space between the two texts. With width 80 and 11 cells
  // on the left, the right text gets at most 66 cells, and the gap below is then 80 - 11 - 66 - 2
  // = 1.
  std::string r = truncateEnd(right, width - cells(left) - 3);
  return left + spaces(width - cells(left) - cells(r) - 2) + st.dim(r);
}

// The lower bound comes before the cast because a negative length would turn into a huge unsigned
// one.
std::string Model::rule() const { return st.dim(std::string(static_cast<size_t>(std::max(width - 4, 0)), '-')); }

// Both forms take two cells, so a row doesn't shift sideways when the cursor reaches it.
std::string Model::pointer(bool at) const { return at ? st.bold(">") + " " : "  "; }

// Without motion the cue is fixed text, as wide as each spinner frame.
std::string Model::cue() const { return motion ? spin.View() : "..."; }

// --- the scan screen ------------------------------------------------------------------

std::vector<std::string> Model::scanView() const {
  std::vector<std::string> out = {title(name), rule(), ""};
  std::string activity = "  " + looking + cue();
  std::string counts = commas(scanned.files) + " files checked / " + output::Bytes(scanned.bytes) + " measured";
  std::string line = activity + "  " + counts;
  // Counts and cue share a line while they fit; otherwise the counts move to a line of their own
  // instead of being cut.
  if (cells(line) > width) {
    out.push_back(activity);
    out.push_back("  " + counts);
  } else {
    out.push_back(line);
  }
  out.push_back(st.dim("  " + truncateMiddle(shortPath(scanned.path), width - 3)));
  out.push_back("");
  out.push_back(st.dim("  Nothing has moved. q stop"));
  return out;
}

// --- the list screen ---------------------------------------------------------------------

int Model::bodyHeight() const {
  // The 2 is the title and the rule, footLines stands for what listView adds below the body, and
  // the 3 is its introduction. The test against 21 must stay the same as the one in listView, or
  // the screen gets taller or shorter than the terminal.
  int h = height - 2 - footLines - (height > 21 ? 3 : 0);
  return std::max(h, 1);
}

std::vector<std::string> Model::listView() {
  std::vector<std::string> out;
  out.push_back(title(name, fmt::format("{} found / {} skipped", itemsListed(), plan->Skipped.size())));
  out.push_back(rule());
  if (height > 21) {
    out.push_back("  Review what Kirv found. Nothing has moved.");
    out.push_back("  Focus a row to read its location, reason and risk.");
    out.push_back("");
  }
  const std::vector<Row>& rs = rows();
  Layout l = body(rs);
  int h = bodyHeight();
  int from = std::min(offset, l.total);
  std::vector<std::string> window = bodyLines(l, rs, from, from + h);
  // A short list is filled up with empty lines, which keeps the footer at the same place on the
  // screen.
  window.resize(static_cast<size_t>(h));
  out.insert(out.end(), window.begin(), window.end());

  // One line serves three uses in order of rank: a status message, then the active filter, then
  // the scroll hint. While the filter is being typed, keyLines shows it, so the scroll hint can
  // stay here.
  std::string text = status;
  if (text.empty() && !filter.empty() && !filtering) {
    text = "Filter: " + filter + " / esc clears it";
  } else if (text.empty()) {
    // With 30 lines in total, 14 on screen and 10 scrolled past, both are true, since 10 + 14 is
    // less than 30.
    bool above = from > 0, below = from + h < l.total;
    text = above && below ? "more above and below" : above ? "more above" : below ? "more below" : "";
  }
  out.push_back("  " + st.dim(text));
  out.push_back(rule());
  out.push_back(totalLine());
  for (std::string& k : keyLines()) out.push_back(std::move(k));
  return out;
}

// Gives each row and heading its first line and line count without drawing most of them. The
// counts must equal what bodyLines later draws, because scroll and bodyLines find their place by
// them.
Layout Model::body(const std::vector<Row>& rs) const {
  Layout l;
  if (rs.empty()) {
    // The two lines are the blank one and the message that bodyLines supplies. Returning here also
    // keeps the clamp below from getting an upper bound of -1.
    l.nothing = true;
    l.total = 2;
    return l;
  }
  int at = std::clamp(cursor, 0, static_cast<int>(rs.size()) - 1);
  bool skipsSeen = false, commandsSeen = false;
  l.blocks.reserve(rs.size() + 2);
  for (size_t k = 0; k < rs.size(); k++) {
    const Row& r = rs[k];
    // The heading goes in just before the first row of its kind and counts as two lines, a blank
    // one and the text.
    if (!skipsSeen && (r.kind == kRowSkip || r.kind == kRowSkipMore)) {
      skipsSeen = true;
      l.blocks.push_back({Block::skipHeading, l.total, 2});
      l.total += 2;
    }
    if (!commandsSeen && r.kind == kRowCommand) {
      commandsSeen = true;
      l.blocks.push_back({Block::commandHeading, l.total, 2});
      l.total += 2;
    }
    bool here = static_cast<int>(k) == at;
    // Most rows are one line; only rows with their details open are
    // drawn to be counted.
    int n = 1;
    // The row at the cursor is drawn because the cursor itself opens details. A closed group
    // elsewhere counts as two lines, its heading and the note from groupLines.
    if (here || (r.kind == kRowItem && pinned.count(r.index)))
      n = static_cast<int>(rowLines(r, here).size());
    else if (r.kind == kRowGroup && !groups[r.group].open)
      n = 2;
    // The end is exclusive; scroll uses this range to keep the cursor's row in view.
    if (here) {
      l.start = l.total;
      l.end = l.total + n;
    }
    l.blocks.push_back({static_cast<int>(k), l.total, n});
    l.total += n;
  }
  return l;
}

// Returns the body lines from the first position up to, but not including, the second, and draws
// only the rows that touch that range.
std::vector<std::string> Model::bodyLines(const Layout& l, const std::vector<Row>& rs, int from, int to) const {
  std::vector<std::string> out;
  if (l.nothing) {
    std::vector<std::string> all = {
        "", filter.empty() ? "  Nothing found that Kirv can move." : "  Nothing matches the filter. esc clears it."};
    for (int i = std::max(from, 0); i < to && i < 2; i++) out.push_back(all[static_cast<size_t>(i)]);
    return out;
  }
  // Finds the first block that ends after the top line, which works because the blocks are in
  // order and without gaps. If blocks end at 2, 4 and 5 and the window starts at 4, the third one
  // is found.
  auto b = std::upper_bound(l.blocks.begin(), l.blocks.end(), from,
                            [](int line, const Block& bl) { return line < bl.first + bl.count; });
  int at = std::clamp(cursor, 0, static_cast<int>(rs.size()) - 1);
  for (; b != l.blocks.end() && b->first < to; ++b) {
    std::vector<std::string> lines;
    // For headings the row field holds a marker and not an index, so both markers must be ruled
    // out before it is used to look up a row.
    if (b->row == Block::skipHeading)
      lines = {"", skipHeading()};
    else if (b->row == Block::commandHeading)
      lines = {"", heading("Commands you can run yourself", " / Kirv never runs these")};
    else
      lines = rowLines(rs[static_cast<size_t>(b->row)], b->row == at);
    for (int i = 0; i < static_cast<int>(lines.size()); i++) {
      // The first and last blocks may lie partly outside the window, so each line is checked on
      // its own.
      int line = b->first + i;
      if (line >= from && line < to) out.push_back(std::move(lines[static_cast<size_t>(i)]));
    }
  }
  return out;
}

std::string Model::heading(std::string_view t, std::string_view note) const {
  return spaces(6) + st.bold(t) + st.dim(truncateEnd(note, width - cells(t) - 6));
}

std::string Model::skipHeading() const {
  std::string left = spaces(6) + st.bold("SKIPPED");
  std::string count = padLeft(output::Plural(static_cast<int64_t>(visibleSkips().size()), "item"), 9);
  std::string note = truncateEnd(" / Protected and in use", width - cells(left) - cells(count));
  return left + st.dim(note) + spaces(width - cells(left) - cells(note) - cells(count) - 16) + count;
}

// Moves the offset no further than needed to show the cursor's row. Update calls this after every
// message, since a resize, a filter or opened details can all change the layout.
void Model::scroll() {
  if (scr != kScreenList || !plan) return;
  const std::vector<Row>& rs = rows();
  if (!rs.empty()) cursor = std::clamp(cursor, 0, static_cast<int>(rs.size()) - 1);
  Layout l = body(rs);
  int h = bodyHeight();
  // A row taller than the body is treated as ending where the screen does, so its top stays
  // visible. With start 10, end 30 and 12 lines of body, the end becomes 22 and the offset can't
  // be pushed past 10.
  int end = std::min(l.end, l.start + h);
  if (l.start < offset) offset = l.start;
  if (offset + h < end) offset = end - h;
  // The inner limit stops empty space from opening below a list that has become shorter. The outer
  // one covers a list that fits whole: 5 lines in a body of 14 would give -9.
  offset = std::max(std::min(offset, l.total - h), 0);
}

// Both body, for counting, and bodyLines, for drawing, rely on this, so the same row and cursor
// state must give the same number of lines in both.
std::vector<std::string> Model::rowLines(const Row& r, bool at) const {
  switch (r.kind) {
    case kRowGroup: return groupLines(r.group, at);
    case kRowItem: {
      std::vector<std::string> out = {itemLine(plan->Items[r.index], at)};
      if (at || pinned.count(r.index)) {
        std::vector<std::string> more = itemDetails(r.index);
        out.insert(out.end(), more.begin(), more.end());
      }
      return out;
    }
    // The subtraction is unsigned, so a row of this kind may exist only when more than maxShown
    // entries are visible.
    case kRowMore: return {moreLine(visible(r.group).size() - maxShown, at)};
    case kRowSkip: return skipLines(plan->Skipped[r.index], at);
    case kRowSkipMore: return {moreLine(visibleSkips().size() - maxShown, at)};
    case kRowCommand: return commandLines(plan->Items[r.index], at);
  }
  return {};
}

// The count, the size and the check box cover the items in visible(g), not the whole group.
std::vector<std::string> Model::groupLines(size_t g, bool at) const {
  const Group& gr = groups[g];
  const std::vector<size_t>& vis = visible(g);
  size_t selected = 0;
  int64_t bytes = 0;
  for (size_t i : vis) {
    selected += plan->Items[i].Selected ? 1 : 0;
    bytes += plan->Items[i].Bytes;
  }
  std::string left = pointer(at) + (gr.open ? "[v]" : "[>]") + " " + st.riskText(gr.risk, riskWord(gr.risk));
  std::string right = padLeft(output::Plural(static_cast<int64_t>(vis.size()), "item"), 9) + "  " +
                      padLeft(output::Bytes(bytes), sizeW) + "   " + checkbox(selected, vis.size());
  // The extra cell keeps the label apart from the right-hand columns; with fewer than 6 cells left
  // the label is dropped.
  int room = width - cells(left) - (groupRightW + 1);
  std::string label = room < 6 ? "" : truncateEnd(" / " + riskLabel(gr.risk), room);
  std::vector<std::string> out = {left + label + spaces(width - cells(left) - cells(label) - cells(right)) + right};
  if (gr.open) return out;
  std::string note;
  if (selected > 0)
    note = fmt::format("{} of {} selected.", selected, vis.size());
  else if (gr.risk == rules::kRisky)
    note = "Not selected. Read the explanation before choosing an item.";
  else
    note = "Not selected.";
  out.push_back(st.dim(spaces(6) + truncateEnd(note, width - 7)));
  return out;
}

std::string Model::itemLine(const plan::Item& it, bool at) const {
  std::string left = "  " + pointer(at) + (it.Selected ? "[x]" : "[ ]") + " ";
  // The 8 cells are the indent of 2, the pointer of 2, the check box of 3 and a space.
  Cols c = columns(width - 8);
  // Every item of a dedicated command is named by its source word ("large",
  // "dupes"): without the path column only the file's own name tells its
  // rows apart.
  bool byFile = c.path <= 0 && rules::Reserved(it.Source);
  std::string name = padRight(truncateEnd(byFile ? fileName(it) : itemName(it), c.name), c.name);
  std::string txt = at ? st.bold(name) : name;
  if (c.path > 0) txt += " " + st.dim(truncateMiddle(shortPath(it.Path), c.path));
  return left + txt + spaces(width - cells(left) - cells(txt) - 14) + padLeft(output::Bytes(it.Bytes), sizeW);
}

std::vector<std::string> Model::itemDetails(size_t i) const {
  const plan::Item& it = plan->Items[i];
  int w = width - 9;
  std::vector<std::string> out;
  indented(out, chunks(shortPath(it.Path), w), detailPad);
  indented(out, wrap(clean(output::TildeText(env.Home, it.Explain)), w), detailPad);
  indented(out,
           wrap(std::string("Regenerates: ") + (it.Regenerates ? "yes" : "no") + " / Risk: " + riskWord(it.Risk) +
                    " / Rule: " + clean(it.Source),
                w),
           detailPad, &st.dim);
  // The warning adds lines to this item's details, and body counts them because it draws rows with
  // open details.
  if (armed == static_cast<int>(i))
    indented(out, wrap("RISKY: may contain personal data. Press space again to select it.", w), detailPad, &st.risk[2]);
  return out;
}

std::string Model::moreLine(size_t n, bool at) const {
  std::string left = pointer(at) + "      … " + std::to_string(n) + " more";
  std::string hint = "enter expand";
  return left + spaces(width - cells(left) - cells(hint) - 6) + st.dim(hint);
}

std::pair<std::string, std::string> Model::skipReason(const plan::Skip& s) const {
  std::string label(s.Reason.Text());
  std::replace(label.begin(), label.end(), '_', ' ');
  std::string w;
  if (s.Reason == plan::kGone) {
    w = "no longer there";
  } else if (s.Reason == plan::kInUse) {
    w = s.Detail.empty() ? "open in a program, or used very recently" : s.Detail;
  } else if (s.Reason == plan::kChanged) {
    w = "changed since the plan was made";
  } else if (s.Reason == plan::kDuplicate) {
    w = "inside another item of this list";
  } else if (s.Reason == plan::kProtected) {
    // The callback may be unset, and it may have no answer; either way the general wording is
    // used.
    if (why) w = why(s.Detail);
    if (w.empty()) w = "on Kirv's protection list";
  } else if (s.Reason == plan::kUnreadable) {
    w = "couldn't read it; Full Disk Access may help (kirv doctor)";
  } else if (s.Reason == plan::kWhitelisted) {
    w = "you added it to your whitelist";
  } else {
    w = s.Detail;
  }
  return {clean(label), clean(w)};
}

std::vector<std::string> Model::skipLines(const plan::Skip& s, bool at) const {
  auto [label, w] = skipReason(s);
  int pathW, explW = 0;
  // The 17 fixed cells are the pointer and indent (4), a space and a label column of 12. If fewer
  // than 40 remain, the path takes them all. Otherwise it gets about 45 percent: at width 80 the
  // path has 28 cells and the explanation 34, with one more space between.
  if (width - 17 < 40) {
    pathW = width - 17;
  } else {
    pathW = (45 * width - 765) / 100;
    explW = width - pathW - 18;
  }
  std::string sp = shortPath(s.Path);
  std::string line = pointer(at) + "  " + padRight(truncateMiddle(sp, pathW), pathW) + " " + label;
  if (explW > 0) line += spaces(12 - cells(label)) + " " + st.dim(truncateEnd(w, explW));
  std::vector<std::string> out = {line};
  if (!at) return out;
  indented(out, chunks(sp, width - 9), detailPad, &st.dim);
  indented(out, wrap(label + ": " + w + ". Kirv leaves it where it is.", width - 9), detailPad);
  return out;
}

std::vector<std::string> Model::commandLines(const plan::Item& it, bool at) const {
  std::string left = pointer(at) + "  ";
  // A command without a known size gets a blank column instead of a zero.
  std::string size = it.Bytes > 0 ? output::Bytes(it.Bytes) : "";
  std::string txt = truncateEnd(clean(output::ShellCommand(it.Command)), width - cells(left) - 15);
  std::vector<std::string> out = {left + txt + spaces(width - cells(left) - cells(txt) - 14) + padLeft(size, sizeW)};
  if (!at) return out;
  indented(out, wrap(clean(output::TildeText(env.Home, it.Explain)), width - 9), detailPad);
  indented(out, wrap("Kirv does not run it. Type it in Terminal yourself if you want it.", width - 9), detailPad,
           &st.dim);
  return out;
}

std::string Model::totalLine() const {
  SelectionCount c = selection();
  // The count is padded to the digits of the number of listed items, and "item " carries a space,
  // so the text after it stays still as the selection changes. With 120 items listed, a count of 7
  // takes three cells.
  int digits = static_cast<int>(std::to_string(itemsListed()).size());
  std::string a = fmt::format("  {:>{}} {} / {} selected", c.count, digits, c.count == 1 ? "item " : "items",
                              padLeft(output::Bytes(c.bytes), sizeW));
  std::string full = a + " -> quarantine, undo up to " + config::AgeWords(cfg.MaxAge);
  // The ending is shortened in steps, undo period first, so the count and size last longest on a
  // narrow screen.
  if (cells(full) <= width) return full;
  std::string shorter = a + " -> quarantine";
  if (cells(shorter) <= width) return shorter;
  return a;
}

// Each return gives exactly two lines, even while filtering, because the body height is worked out
// from a fixed footer.
std::vector<std::string> Model::keyLines() {
  if (filtering) return {"  / " + filter + "█   enter done   esc clear", ""};
  std::optional<Row> r = current();
  std::string enter = enterExpands() ? "enter expand" : "enter review";
  std::vector<std::string> first = {"up/down move"};
  if (r && (r->kind == kRowGroup || r->kind == kRowItem)) first.push_back("space select");
  if (r) {
    bool open = r->kind == kRowGroup && groups[r->group].open;
    bool pin = r->kind == kRowItem && pinned.count(r->index);
    if (r->kind == kRowGroup && !open)
      first.push_back("right open");
    else if (r->kind == kRowItem && !pin)
      first.push_back("right details");
    else if (open || pin || r->kind == kRowMore)
      first.push_back("left close");
  }
  first.push_back("/ filter");
  first.push_back(enter);
  std::vector<std::string> second = {"a select safe", "? all keys", "q cancel"};

  auto join = [](const std::vector<std::string>& hints, std::string_view gap) {
    std::string out;
    for (const std::string& h : hints) out += (out.empty() ? "" : std::string(gap)) + h;
    return out;
  };
  // The wide gap is tried first, then the narrow one, and both lines must fit with the same gap.
  for (std::string_view gap : {"   ", "  "}) {
    std::string a = join(first, gap), b = join(second, gap);
    if (width >= cells(a) + 2 && width >= cells(b) + 2) return {"  " + a, "  " + b};
  }
  std::array<std::string, 2> lines;
  size_t on = 0;
  // On narrow screens hints are placed in order of importance until two lines are full. At width
  // 30 the first line takes "enter review" and "? all keys", the second "q cancel" and "space
  // select", and the rest are dropped.
  for (const std::string& h : {enter, std::string("? all keys"), std::string("q cancel"), std::string("space select"),
                               std::string("up/down move"), std::string("a select safe"), std::string("/ filter")}) {
    // The first hint on a line is placed without a width check, so a line can't stay empty just
    // because the screen is very narrow.
    if (!lines[on].empty() && cells(lines[on]) + 2 + cells(h) + 2 > width) {
      if (on == 1) break;
      on = 1;
    }
    lines[on] += (lines[on].empty() ? "" : "  ") + h;
  }
  return {"  " + lines[0], "  " + lines[1]};
}

// --- the key list ----------------------------------------------------------------------

std::vector<std::string> Model::helpView() const {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"up/down k j", "move"},
      {"space", "select or unselect; a RISKY item asks twice"},
      {"right l", "open a group, or keep an item's details open"},
      {"left h", "close"},
      {"enter", "go to the confirm screen, or open a … more row"},
      {"a", "select all SAFE items (never RISKY)"},
      {"/", "filter by name, path or rule"},
      {"esc", "clear the filter"},
      {"?", "this list"},
      {"q", "quit without changing anything"},
  };
  std::vector<std::string> out = {title("keys"), rule(), ""};
  for (const auto& [k, meaning] : keys) {
    // The key column takes 15 cells, made of the indent of 2, the key padded to 12 and a space.
    // Further lines of a meaning are indented by the same 15.
    std::vector<std::string> lines = wrap(meaning, width - 16);
    for (size_t i = 0; i < lines.size(); i++)
      out.push_back(i == 0 ? "  " + padRight(k, 12) + " " + lines[i] : spaces(15) + lines[i]);
  }
  out.push_back("");
  indented(out,
           wrap("Nothing moves until you press y on the confirm screen. Items go to quarantine, and kirv undo puts "
                "them back.",
                width - 3),
           "  ");
  out.push_back("");
  out.push_back(st.dim("  Press any key to go back."));
  return out;
}

// --- the whole screen ---------------------------------------------------------------------

std::vector<std::string> Model::View() {
  std::vector<std::string> lines;
  switch (scr) {
    case kScreenScanning: lines = scanView(); break;
    case kScreenList: lines = help ? helpView() : listView(); break;
    case kScreenConfirm: lines = confirmView(); break;
    case kScreenApplying: lines = applyingView(); break;
    case kScreenReceipt: lines = receiptView(); break;
  }
  // Every screen passes through here, so methods that may return a line that is too wide, such as
  // totalLine in its shortest form, depend on this step.
  for (std::string& l : lines) l = fit(l, width);
  return lines;
}

}  // namespace kirv::review::detail
