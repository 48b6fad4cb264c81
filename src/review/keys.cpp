// What a person can do before anything moves: the rows of the list, the
// filter, every key, and the selection rules that keep a risky item from
// being picked by accident and an item from going without the one it needs.
#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "output/output.hpp"
#include "review/detail.hpp"

namespace kirv::review::detail {

namespace {

// The position of kSafe in risks, which sets the group order. If that order changes, this must
// follow, or selectSafe would pick a riskier group in bulk.
constexpr size_t safeGroup = 0;

}  // namespace

// --- rows and the filter ----------------------------------------------------------

bool Model::matches(std::initializer_list<std::string_view> texts) const {
  if (filter.empty()) return true;
  std::string f = text::ToLower(filter);
  for (std::string_view t : texts)
    if (text::ToLower(t).find(f) != std::string::npos) return true;
  return false;
}

void Model::refilter() {
  // rows compares this count instead of the filter's text, so raising it is what makes the next
  // call build the rows again.
  filterGen_++;
  if (!plan) return;
  const std::vector<plan::Item>& items = plan->Items;
  std::string f = text::ToLower(filter);
  // The searched texts are made once, at the first filter that is not empty. Their number is the
  // only sign of age tested here, so code that swaps the plan must clear hay_ itself. Items
  // outside the three groups keep an empty text and are never searched.
  if (!f.empty() && hay_.size() != items.size()) {
    hay_.resize(items.size());
    for (const Group& g : groups)
      for (size_t i : g.items)
        hay_[i] = text::ToLower(itemName(items[i])) + "\n" + text::ToLower(items[i].Source) + "\n" +
                  text::ToLower(shortPath(items[i].Path));
  }
  for (size_t g = 0; g < groups.size(); g++) {
    // Without a filter the group's list is copied as it is. Both ways keep the group's order, and
    // the entries stay positions in plan->Items, not in the shown list.
    if (f.empty()) {
      shown_[g] = groups[g].items;
      continue;
    }
    shown_[g].clear();
    for (size_t i : groups[g].items)
      if (hay_[i].find(f) != std::string::npos) shown_[g].push_back(i);
  }
  shownSkips_.clear();
  for (size_t i = 0; i < plan->Skipped.size(); i++) {
    const plan::Skip& s = plan->Skipped[i];
    if (matches({s.Source, std::string(s.Reason.Text()), shortPath(s.Path)})) shownSkips_.push_back(i);
  }
  shownCommands_.clear();
  for (size_t i : commands) {
    const plan::Item& it = items[i];
    std::string line;
    // Joined with blanks so that a filter can match across words, such as "worktree remove".
    for (const std::string& w : it.Command) line += (line.empty() ? "" : " ") + w;
    if (matches({it.Source, line})) shownCommands_.push_back(i);
  }
}

void Model::setFilter(std::string f) {
  filter = std::move(f);
  refilter();
}

const std::vector<size_t>& Model::visible(size_t g) const { return shown_[g]; }
const std::vector<size_t>& Model::visibleSkips() const { return shownSkips_; }
const std::vector<size_t>& Model::visibleCommands() const { return shownCommands_; }

const std::vector<Row>& Model::rows() const {
  // The rows change only with the plan, the filter, the groups' open and
  // showAll and allSkips; a long list is built once for all of them.
  RowsKey key{plan.get(), filterGen_, {}, allSkips};
  for (size_t g = 0; g < groups.size(); g++) key.groups[g] = {groups[g].open, groups[g].showAll};
  if (rowsFor_ && *rowsFor_ == key) return rows_;
  // out is the cached vector itself. A reference from an earlier call sees the new rows after a
  // rebuild, so row positions must not be kept across a change of plan, filter or groups.
  std::vector<Row>& out = rows_;
  out.clear();
  rowsFor_ = key;
  if (!plan) return out;
  for (size_t g = 0; g < groups.size(); g++) {
    const std::vector<size_t>& vis = visible(g);
    if (vis.empty()) continue;
    out.push_back({kRowGroup, g, 0});
    if (!groups[g].open) continue;
    // Six entries are shown in full, since a "more" row would take the place of just one. Seven
    // become five and a "more" row. The skipped paths below follow the same rule.
    bool all = groups[g].showAll || vis.size() <= maxShown + 1;
    size_t n = all ? vis.size() : maxShown;
    for (size_t k = 0; k < n; k++) out.push_back({kRowItem, g, vis[k]});
    if (!all) out.push_back({kRowMore, g, 0});
  }
  const std::vector<size_t>& skips = visibleSkips();
  bool all = allSkips || skips.size() <= maxShown + 1;
  size_t n = all ? skips.size() : maxShown;
  for (size_t k = 0; k < n; k++) out.push_back({kRowSkip, 0, skips[k]});
  if (!all) out.push_back({kRowSkipMore, 0, 0});
  for (size_t i : visibleCommands()) out.push_back({kRowCommand, 0, i});
  return out;
}

std::optional<Row> Model::current() {
  const std::vector<Row>& rs = rows();
  if (rs.empty()) return std::nullopt;
  // A filter or a closed group can leave fewer rows than the cursor's position, so it is pulled
  // back into range here, before it is used as an index.
  cursor = std::clamp(cursor, 0, static_cast<int>(rs.size()) - 1);
  return rs[static_cast<size_t>(cursor)];
}

// --- keys -------------------------------------------------------------------------

tui::Cmd Model::key(const tui::Key& k) {
  // Tested before the screens get the key, so it also works while help is open or a filter is
  // being typed.
  if (k.Name == "ctrl+c") {
    if (scr == kScreenApplying) {
      // The apply stops after the item it is on; the receipt follows.
      if (!stopping) {
        stopping = true;
        cancelled = true;
        // Needs run, which must be set before the screen changes to applying. The loop is not
        // ended here, or the receipt would never be seen.
        run->ctx.Cancel();
      }
      return {};
    }
    // On the receipt the work is over, so leaving with ctrl+c does not count as cancelling.
    if (scr != kScreenReceipt) cancelled = true;
    stopScan();
    return quit();
  }
  switch (scr) {
    case kScreenScanning:
      if (k.Name == "q" || k.Name == "esc") {
        stopScan();
        return quit();
      }
      return {};
    case kScreenList: return listKey(k);
    case kScreenConfirm: return confirmKey(k);
    case kScreenApplying: return {};
    case kScreenReceipt:
      if (k.Name == "q" || k.Name == "esc" || k.Name == "enter") return quit();
      return {};
  }
  return {};
}

tui::Cmd Model::listKey(const tui::Key& k) {
  // Whatever key closes the help is used up by that: q returns to the list and does not quit.
  if (help) {
    help = false;
    return {};
  }
  // While a filter is typed, letters such as q or a are text and must not reach the commands
  // below.
  if (filtering) {
    filterKey(k);
    return {};
  }
  const std::string& n = k.Name;
  // Only a space directly after the first one can confirm a risky item. Moving away and back
  // disarms it, and the next space arms it anew.
  if (n != " ") armed = -1;
  // Cleared before the key acts, so a message set by this key stays until the next one.
  status.clear();
  int last = std::max(static_cast<int>(rows().size()) - 1, 0);
  if (n == "k" || n == "up") {
    cursor = std::max(cursor - 1, 0);
  } else if (n == "j" || n == "down") {
    cursor = std::min(cursor + 1, last);
  } else if (n == "g" || n == "home") {
    cursor = 0;
  } else if (n == "G" || n == "end") {
    cursor = last;
  } else if (n == "pgup") {
    cursor = std::max(cursor - bodyHeight(), 0);
  } else if (n == "pgdown") {
    cursor = std::min(cursor + bodyHeight(), last);
  } else if (n == "h" || n == "left") {
    collapse();
  } else if (n == "l" || n == "right") {
    expand();
  } else if (n == " ") {
    toggle();
  } else if (n == "a") {
    selectSafe();
  } else if (n == "/") {
    filtering = true;
  } else if (n == "esc") {
    if (!filter.empty()) {
      setFilter("");
      cursor = 0;
    }
  } else if (n == "?") {
    help = true;
  } else if (n == "enter") {
    // Enter opens a closed group or a "more" row; on other rows, an open group included, it goes
    // to the confirmation.
    if (enterExpands())
      expand();
    else
      toConfirm();
  } else if (n == "q") {
    return quit();
  }
  return {};
}

void Model::filterKey(const tui::Key& k) {
  // Enter ends the typing but keeps the filter, while esc drops both.
  if (k.Name == "enter") {
    filtering = false;
  } else if (k.Name == "backspace") {
    if (!filter.empty()) {
      // The filter holds only whole characters: it is cleaned on the way in.
      size_t end = filter.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(filter[end]) & 0xC0) == 0x80) end--;
      // end is now at the first byte of the last character. For "é", bytes C3 A9, the loop steps
      // back from A9 to C3 and both are removed.
      setFilter(filter.substr(0, end));
    }
  } else if (k.Name == "esc") {
    filtering = false;
    setFilter("");
  } else if (k.Typed()) {
    setFilter(filter + clean(k.Text));
  }
  cursor = 0;
}

void Model::paste(const tui::Paste& p) {
  // Pasted text is never a key: it goes into the filter while it is being
  // typed and is dropped everywhere else, so a pasted "y" cannot confirm.
  if (scr != kScreenList || help || !filtering) return;
  setFilter(filter + clean(p.Text));
  cursor = 0;
}

tui::Cmd Model::confirmKey(const tui::Key& k) {
  const std::string& n = k.Name;
  if (n == "y" || n == "Y") return apply();
  if (n == "d" || n == "D") {
    // This only changes what y will do. The view then asks the new question, and y is still
    // needed.
    permanent = true;
  } else if (n == "n" || n == "N" || n == "esc") {
    scr = kScreenList;
    // Going back forgets the choice, so the next confirmation starts with quarantine again.
    permanent = false;
  }
  return {};
}

// --- selection ----------------------------------------------------------------------

void Model::toggle() {
  std::optional<Row> r = current();
  if (!r) return;
  switch (r->kind) {
    case kRowGroup: toggleGroup(r->group); break;
    case kRowItem: toggleItem(r->index); break;
    case kRowMore:
    case kRowSkipMore: expand(); break;
    case kRowSkip: status = "Skipped items stay where they are. Kirv does not move them."; break;
    case kRowCommand: status = "Kirv does not run commands. Type it in Terminal yourself if you want it."; break;
  }
  // Unselecting an item may leave others that require it, so this runs after every toggle, for
  // groups too.
  dropOrphans();
}

void Model::toggleItem(size_t i) {
  plan::Item& it = plan->Items[i];
  if (it.Selected) {
    it.Selected = false;
    armed = -1;
    return;
  }
  // The first space on a risky item only arms it; the view then warns.
  if (it.Risk == rules::kRisky && armed != static_cast<int>(i)) {
    armed = static_cast<int>(i);
    return;
  }
  // Refuses with a reason here, because dropOrphans would otherwise undo the pick without a word.
  if (const plan::Item* partner = required(it); partner && !partner->Selected) {
    status = "This goes only with " + itemName(*partner) + ". Select that first.";
    return;
  }
  it.Selected = true;
  armed = -1;
}

void Model::toggleGroup(size_t g) {
  std::vector<size_t> vis = visible(g);
  size_t selected = 0;
  for (size_t i : vis) selected += plan->Items[i].Selected ? 1 : 0;
  if (groups[g].risk == rules::kRisky) {
    // A risky group can be cleared in one step but never filled in one; with nothing selected it
    // just opens.
    if (selected == 0) {
      groups[g].open = true;
      status = "Risky items are picked one at a time: press space on each one.";
    } else {
      setSelected(vis, false);
    }
    return;
  }
  // A partly selected group is filled first: 2 of 5 becomes 5, and 5 of 5 becomes none. Under a
  // filter only the matching items change.
  setSelected(vis, selected < vis.size());
}

void Model::selectSafe() {
  // Only the safe group: moderate and risky items are never picked in bulk.
  std::vector<size_t> vis = visible(safeGroup);
  setSelected(vis, true);
  // A safe item may require one from another group that is not selected; such a pick is taken back
  // here.
  dropOrphans();
  status = "Selected all " + output::Plural(static_cast<int64_t>(vis.size()), "safe item") + ".";
}

void Model::setSelected(const std::vector<size_t>& items, bool on) {
  // Partners are not looked at, so callers must have dropOrphans run afterwards.
  for (size_t i : items) plan->Items[i].Selected = on;
}

const plan::Item* Model::required(const plan::Item& it) const {
  if (it.Requires.empty()) return nullptr;
  auto found = byID_.find(it.Requires);
  return found == byID_.end() ? nullptr : &plan->Items[found->second];
}

void Model::dropOrphans() {
  for (plan::Item& it : plan->Items) {
    if (!it.Selected || it.Requires.empty()) continue;
    const plan::Item* partner = required(it);
    // A required id that is not in the plan counts as unselected, so the item cannot stay
    // selected.
    if (!partner || !partner->Selected) it.Selected = false;
  }
}

void Model::expand() {
  std::optional<Row> r = current();
  if (!r) return;
  switch (r->kind) {
    case kRowGroup: groups[r->group].open = true; break;
    // Pinned by position in the plan rather than by row, so a filter that moves the rows does not
    // move the pin to another item.
    case kRowItem: pinned.insert(r->index); break;
    case kRowMore: groups[r->group].showAll = true; break;
    case kRowSkipMore: allSkips = true; break;
    default: break;
  }
}

void Model::collapse() {
  std::optional<Row> r = current();
  if (!r) return;
  // On a pinned item the first press only unpins it; the next one closes the group.
  if (r->kind == kRowItem && pinned.erase(r->index)) return;
  if (r->kind != kRowGroup && r->kind != kRowItem && r->kind != kRowMore) return;
  groups[r->group].open = false;
  // Fetched after the group is closed, so the positions are the new ones. The cursor goes to the
  // group's header, as the row it was on is gone.
  const std::vector<Row>& rs = rows();
  for (size_t k = 0; k < rs.size(); k++)
    if (rs[k].kind == kRowGroup && rs[k].group == r->group) cursor = static_cast<int>(k);
}

bool Model::enterExpands() {
  std::optional<Row> r = current();
  if (!r) return false;
  if (r->kind == kRowGroup) return !groups[r->group].open;
  return r->kind == kRowMore || r->kind == kRowSkipMore;
}

SelectionCount Model::selection() const {
  SelectionCount c;
  if (!plan) return c;
  // In plan order rather than group order: a walk through memory in one
  // direction keeps a plan of many items quick to count.
  for (size_t i = 0; i < plan->Items.size(); i++) {
    int g = groupOf_[i];
    // Items without a group have no row to show them and are not counted. Selected items that the
    // filter hides do count, so the total can exceed what is on the screen.
    if (g < 0 || !plan->Items[i].Selected) continue;
    c.count++;
    c.bytes += plan->Items[i].Bytes;
    c.perRisk[static_cast<size_t>(g)]++;
  }
  return c;
}

int Model::itemsListed() const {
  size_t n = 0;
  for (const Group& g : groups) n += g.items.size();
  return static_cast<int>(n);
}

void Model::toConfirm() {
  if (selection().count == 0) {
    status = "Nothing selected. Press space on an item, or a for all safe items.";
    return;
  }
  scr = kScreenConfirm;
}

}  // namespace kirv::review::detail
