// What each menu screen draws, and the text functions behind it. Drawing
// reads only the model; the framed screens store their clamped scroll
// position back into it.
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "mascot/mascot.hpp"
#include "menu/detail.hpp"
#include "output/output.hpp"

namespace kirv::menu::detail {

namespace {

// Also the width used while the terminal's size is not known.
constexpr int maxWidth = 80;

constexpr std::string_view helpText =
    "  up/down  j/k   move\n"
    "  enter          open the highlighted choice\n"
    "  1 to 7         open a choice directly\n"
    "  ?              this list\n"
    "  q              quit; on a screen, go back to the menu\n"
    "  esc            go back\n"
    "  ctrl-c         quit\n"
    "\n"
    "Menu choices open a review or inspection screen. They do not move or delete files by themselves. A tool only "
    "looks, then opens the review screen. Moving files to quarantine, and deleting them for good, always needs its "
    "own confirmation.";

// Callers pass plain differences such as "columns left", which can be negative; those give an
// empty string rather than a huge size_t.
std::string blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

std::string bold(std::string_view s, bool color) {
  if (!color) return std::string(s);
  return fmt::format("\x1b[1m{}\x1b[0m", s);
}

// The highlighted home choice stands out in bold.
std::string styleChoice(std::string_view s, bool color) { return bold(s, color); }

// Both results are one column wide, so a row does not shift when the highlight moves onto it.
std::string marker(bool on) { return on ? ">" : " "; }

bool allBlank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

std::string trimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos ? "" : std::string(s.substr(i));
}

std::string trimRight(std::string_view s) {
  size_t i = s.find_last_not_of(' ');
  return i == std::string_view::npos ? "" : std::string(s.substr(0, i + 1));
}

struct TmParts {
  std::string weekday, month;
  int day = 0, hour = 0, minute = 0;
};

// Gives the time in the machine's own time zone. The names come from the tables here, so they stay
// English whatever the locale.
TmParts local(Time t) {
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return TmParts{std::string(days[static_cast<size_t>(tm.tm_wday % 7)]),
                 std::string(months[static_cast<size_t>(tm.tm_mon % 12)]), tm.tm_mday, tm.tm_hour, tm.tm_min};
}

}  // namespace

// --- text functions ----------------------------------------------------------------

int width(std::string_view s) { return tui::Width(s); }

// Counts bytes, not columns, so it lines up only text with one byte per column. A string already
// longer than n comes back uncut.
std::string pad(std::string_view s, size_t n) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

std::string printable(std::string_view s) { return tui::Clean(s); }

// The dots are part of the width: "abcdefgh" cut to 6 gives "abc...". The result can be a column
// short when a wide character does not fit, and n below 3 still gives three dots when the text is
// too wide.
std::string truncate(std::string_view s, int n) {
  if (width(s) <= n) return std::string(s);
  std::string out;
  int used = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    text::DecodeRune(s.substr(i), &w);
    int cw = width(s.substr(i, w));
    if (used + cw > n - 3) break;
    used += cw;
    out.append(s.substr(i, w));
  }
  return out + "...";
}

// Returns the byte offset at which to cut s so that the first part fits in budget columns. "hello
// world" with budget 8 overflows at "r" and is cut at 5, the last space; "abcdefgh" with budget 5
// has no space and is cut at 5.
size_t breakPoint(std::string_view s, int budget) {
  size_t last = 0;
  bool seen = false;
  int sum = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    text::DecodeRune(s.substr(i), &w);
    if (s[i] == ' ') {
      // Spaces before the first word do not count as break points; a cut there would put out an
      // empty line and leave the text as long as before.
      if (seen) last = i;
    } else {
      seen = true;
    }
    // The space is noted before the width is tested, so a word that fills the budget exactly stays
    // whole: "hello world" with budget 5 is cut at the space that overflows, giving "hello".
    sum += width(s.substr(i, w));
    if (sum > budget) {
      if (last > 0) return last;
      // Never cut inside a character, and always take one.
      return i > 0 ? i : w;
    }
  }
  return s.size();
}

// Finds where the text after the first gap of two or more spaces starts, or 0 if there is no such
// gap. In "  > 1  Tools" the gap is at 5 and the result is 7.
size_t secondColumn(std::string_view s) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return 0;
  size_t gap = s.find("  ", start);
  if (gap == std::string_view::npos) return 0;
  size_t next = s.find_first_not_of(' ', gap);
  return next == std::string_view::npos ? 0 : next;
}

std::vector<std::string> wrapLine(std::string_view s, int n) {
  // With at least 8 columns, and a continuation prefix of at most half of them, 4 or more are left
  // for text on each line. breakPoint takes at least one character, so the loop below always ends.
  n = std::max(n, 8);
  if (width(s) <= n) return {std::string(s)};
  // For a line of nothing but spaces the search gives npos, and the minimum turns that into the
  // line's length.
  int indent = static_cast<int>(std::min(s.find_first_not_of(' '), s.size()));
  int half = n / 2;
  std::string cont = indent == 0 ? "" : blanks(std::min(indent + 2, half));
  // Continuation lines go under the second column if it starts in the left half, otherwise two
  // columns deeper than the first line. At n = 78, "  > 1  Tools..." continues at column 7 and "
  // Some text..." at column 4; an unindented line continues at 0.
  if (size_t col = secondColumn(s); col > 0 && static_cast<int>(col) <= half) cont = blanks(static_cast<int>(col));

  std::vector<std::string> out;
  std::string prefix;
  std::string rest(s);
  while (width(prefix + rest) > n) {
    size_t cut = breakPoint(rest, n - width(prefix));
    out.push_back(prefix + trimRight(std::string_view(rest).substr(0, cut)));
    rest = trimLeft(std::string_view(rest).substr(cut));
    prefix = cont;
  }
  out.push_back(prefix + rest);
  return out;
}

// Newlines at the end are dropped first, so a text that ends in one does not draw an extra empty
// row. Empty lines inside the text are kept.
std::vector<std::string> lines(std::string_view t) {
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return text::Split(t, "\n");
}

std::string toolTitle(const Tool& t) {
  std::string s = t.Title;
  // The second letter must be lower case, so "Large files" becomes "large files" while a title
  // that starts with an abbreviation, such as "DNS cache", keeps its capital.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string startText(Time t) {
  TmParts p = local(t);
  return fmt::format("{} {} {} {:02d}:{:02d}", p.weekday, p.day, p.month, p.hour, p.minute);
}

std::string dayText(Time t) {
  TmParts p = local(t);
  return fmt::format("{} {} {}", p.weekday, p.day, p.month);
}

// --- the model's sizes ---------------------------------------------------------------

int Model::boxWidth() const { return width <= 0 ? maxWidth : std::clamp(width, 24, maxWidth); }

// The 4 lines taken off are the title, the two rules and the keys that frame() draws around the
// body. A height of 24 gives 20 body lines; a very small or unknown height still gives 3. pageKey
// uses the same number as its page step.
int Model::bodyHeight() const { return std::max(height - 4, 3); }

// --- screens -------------------------------------------------------------------------

std::vector<std::string> Model::View() {
  // A focus of -1, as passed for the help, means that no line has to stay in view and the offset
  // alone decides what shows.
  switch (screen) {
    case kScreenMenu: return menuView();
    case kScreenHelp: return frame("keys", lines(helpText), -1, "any key goes back");
    case kScreenExplore: return exploreView();
    case kScreenPage: return textPageView();
    case kScreenQuarantine: return confirming ? confirmView() : quarantineView();
    case kScreenTools: return toolsView();
    case kScreenFolders: return foldersView();
    case kScreenApps: return appsView();
  }
  return {};
}

// Every framed screen: title, rule, the body wrapped and scrolled, rule,
// keys. Body lines pass the sanitiser here, so no outside text reaches the
// terminal raw whichever screen it came from.
std::vector<std::string> Model::frame(std::string_view t, const std::vector<std::string>& body, int focus,
                                      std::string_view keys) {
  const int w = boxWidth();
  const std::string rule(static_cast<size_t>(std::max(w - 4, 0)), '-');
  const int h = bodyHeight();

  std::vector<std::string> wrapped;
  int focusAt = -1;  // the focus line's first wrapped line
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<int>(i) == focus) focusAt = static_cast<int>(wrapped.size());
    for (std::string& l : wrapLine(printable(body[i]), w - 2)) wrapped.push_back(std::move(l));
  }
  const int n = static_cast<int>(wrapped.size());

  int off = std::clamp(offset, 0, std::max(n - h, 0));
  if (focusAt >= 0) {
    // The focus line and the one after it stay in view.
    off = std::min(off, focusAt);
    off = std::max(off, focusAt - h + 2);
    off = std::min(off, n - h);
    off = std::max(off, 0);
  }
  // Without storing it, an offset raised far past the end would need as many "up" presses before
  // the page moved again.
  offset = off;

  std::string more;
  bool below = off + h < n;
  if (below && off == 0)
    more = "  (more below)";
  else if (below)
    more = "  (more above and below)";
  else if (off > 0)
    more = "  (more above)";

  std::vector<std::string> out;
  // The title is cleaned by itself, before it is joined to the accented name, so that the name's
  // colour codes are not cleaned away with it.
  out.push_back(mascot::Accent("kirv", color) + " / " + printable(t));
  out.push_back(rule);
  for (int i = off; i < std::min(off + h, n); ++i) out.push_back(wrapped[static_cast<size_t>(i)]);
  while (static_cast<int>(out.size()) < h + 2) out.emplace_back();
  out.push_back(rule);
  out.push_back(truncate("  " + std::string(keys) + more, w));
  return out;
}

std::vector<std::string> Model::menuView() const {
  const int boxW = boxWidth();
  const int inner = boxW - 2;
  // The full box is 18 rows and 2 borders, hence the height of 20.
  const bool fish = boxW >= 64 && height >= 20;
  // With the drawing, the menu always gets the last 31 columns inside the box: at width 80 it
  // starts at 47 of 78, at width 64 at 31 of 62. The drawing itself starts at column 5 or 1.
  const int menuCol = fish ? boxW - 33 : 2;
  const int fishCol = fish ? std::min(boxW - 63, 5) : 0;
  const std::vector<std::string> art = mascot::Lines();
  const std::vector<std::string> shownArt = mascot::Render(color);

  // Each row as plain text, for measuring, and as shown, with styling.
  struct Row {
    std::string plain, shown;
  };
  std::vector<Row> rows(18);
  {
    // x is the column of the right-hand label. Without the drawing, its 17 characters end two
    // columns before the border: in a box of 40 it starts at 19 and ends at 36 of 38. The 6 taken
    // off below is the length of "  kirv".
    int x = fish ? menuCol + 4 : boxW - 21;
    std::string plain = "  kirv" + blanks(x - 6) + "CLI / OPEN SOURCE";
    rows[0] = {plain, "  " + mascot::Accent("kirv", color) + plain.substr(6)};
  }
  rows[1] = {"  A careful Mac cleanup.", "  A careful Mac cleanup."};
  rows[17] = {"  up/down move   enter open   ? help   q quit", "  up/down move   enter open   ? help   q quit"};
  for (int r = 2; r <= 16; ++r) {
    Row& rw = rows[static_cast<size_t>(r)];
    rw.plain = blanks(fishCol);
    rw.shown = rw.plain;
    if (fish && r >= 4 && r <= 13) {
      const std::string& line = art[static_cast<size_t>(r - 4)];
      rw.plain += pad(line, mascot::Width);
      // The padding is computed from the unstyled line, since the styled one may hold colour codes
      // that take bytes but no columns.
      rw.shown += shownArt[static_cast<size_t>(r - 4)] + blanks(mascot::Width - static_cast<int>(line.size()));
    }
    if (static_cast<int>(rw.plain.size()) < menuCol) {
      std::string fill = blanks(menuCol - static_cast<int>(rw.plain.size()));
      rw.plain += fill;
      rw.shown += fill;
    }
    std::string t, shown;
    if (r == 3) {
      t = "MENU";
    } else if (r >= 5 && r <= 11) {
      // Rows 5 to 11 hold choices 0 to 6, the same order that menuKey's digits and open() rely on.
      int i = r - 5;
      t = fmt::format("{} {}  {}", marker(i == cursor), i + 1, choices[static_cast<size_t>(i)]);
      if (i == cursor) shown = styleChoice(t, color);
    } else if (r == 13) {
      t = "  q  Quit";
    } else if (r == 15) {
      t = "Review before moving files.";
    } else if (r == 16) {
      t = printable(notice);
    }
    rw.plain += t;
    rw.shown += shown.empty() ? t : shown;
  }

  const std::string border = "+" + std::string(static_cast<size_t>(inner), '-') + "+";
  std::vector<std::string> out{border};
  for (const Row& rw : rows) {
    // On a short terminal the empty spacer rows go first. Without a notice five of the 18 are
    // blank, which leaves 15 lines with the borders. A height of 0 means unknown and drops
    // nothing.
    if (!fish && height > 0 && height < 20 && allBlank(rw.plain)) continue;  // dropBlank
    // The rows are ASCII but for the notice, which may hold any text: it is
    // measured and cut by display width, at a character's edge.
    int pw = detail::width(rw.plain);
    std::string body;
    if (pw > inner) {
      // The cut is made on the plain text, so an overlong row loses its styling but no colour code
      // is cut in half. The blanks after it fill the column left when a wide character did not
      // fit.
      body = tui::Fit(rw.plain, inner);
      body += blanks(inner - detail::width(body));
    } else {
      body = rw.shown + blanks(inner - pw);
    }
    out.push_back("|" + body + "|");
  }
  out.push_back(border);
  return out;
}

std::vector<std::string> Model::exploreView() {
  static constexpr std::array<std::string_view, 2> about = {
      "Browse folder sizes (kirv analyze). It asks before it moves anything.",
      "What fills \"System Data\" and how to reclaim it (kirv explain). Read only."};
  std::vector<std::string> body{"  Look at what takes space. Nothing here moves or deletes files.", ""};
  for (size_t i = 0; i < exploreChoices.size(); ++i) {
    // The texts in about are picked by the same index, so a choice added to exploreChoices needs
    // its line there, in the same order.
    body.push_back(fmt::format("  {} {}  {}", marker(static_cast<int>(i) == sub), i + 1, exploreChoices[i]));
    body.push_back(blanks(9) + std::string(about[i]));
    body.emplace_back();
  }
  return frame("explore storage", body, -1, "up/down move   enter open   esc back");
}

std::vector<std::string> Model::textPageView() {
  std::vector<std::string> body;
  if (err) {
    body = {"  Could not read this: " + err->Message(), ""};
    // While loading, text is still the waiting line, which would make no sense under an error.
    // Afterwards it is the report's own text, which may come with an error.
    if (!loading) {
      for (std::string& l : lines(text)) body.push_back(std::move(l));
    }
  } else {
    body = lines(text);
  }
  return frame(title, body, -1, "up/down scroll   esc back");
}

std::vector<std::string> Model::quarantineView() {
  std::vector<std::string> body;
  if (loading) {
    body.push_back("  Reading the quarantine...");
  } else if (err) {
    body.push_back("  Could not read the quarantine: " + err->Message());
  } else if (!q.Runs.empty()) {
    body.push_back("  Runs held in quarantine. Restoring puts a run back where it was.");
    body.push_back("  Deleting frees the space now, for good.");
    body.emplace_back();
  } else {
    body.push_back("  The quarantine is empty. There is nothing to restore.");
  }
  int focus = -1;
  for (size_t i = 0; i < q.Runs.size(); ++i) {
    const Held& h = q.Runs[i];
    // Taken before the run's first line is added, so it points at the ID; the line after it, which
    // frame() also keeps in view, is the run's dates.
    if (static_cast<int>(i) == sub) focus = static_cast<int>(body.size());
    body.push_back(fmt::format("  {} {}  {}", marker(static_cast<int>(i) == sub), h.ID, output::Bytes(h.Bytes)));
    body.push_back("      Started " + startText(h.Started) + " / can expire after " + dayText(h.ExpiresAfter));
  }
  if (!q.Retention.empty()) {
    body.emplace_back();
    body.push_back("  " + q.Retention);
  }
  std::string keys = "up/down move   enter restore   d delete   D delete all   esc back";
  if (busy) {
    body.emplace_back();
    body.push_back("  Working...");
    keys = "please wait";
  }
  if (!note.empty()) {
    body.emplace_back();
    for (const std::string& l : lines(note)) body.push_back("  " + l);
  }
  return frame("quarantine", body, focus, keys);
}

std::vector<std::string> Model::confirmView() const {
  // The 4 columns taken off are the "| " and " |" at the sides. At width 80 the box is 72 wide and
  // its text 68.
  const int bw = std::min(boxWidth() - 2, 72);
  const int tw = bw - 4;
  Held h;
  if (sub >= 0 && static_cast<size_t>(sub) < q.Runs.size()) h = q.Runs[static_cast<size_t>(sub)];
  // This screen is not drawn by frame(), so the ID has to be cleaned here.
  const std::string id = printable(h.ID);

  std::vector<std::string> texts;
  std::string choice, shortChoice;
  switch (ask) {
    case kAskRestore:
      texts = {"Restore run " + id + "?", "",
               output::Bytes(h.Bytes) + (h.Items == 1 ? " goes back to where it was." : " go back to where they were."),
               "If something is already at an original path, the item is restored next to it. Nothing is "
               "overwritten.",
               ""};
      choice = "[n] Keep in quarantine   [y] Restore this run";
      shortChoice = "[n] Keep   [y] Restore";
      break;
    case kAskDelete:
      texts = {"Delete run " + id + " for good?", "",
               "This frees " + output::Bytes(h.Bytes) + " now. There is no undo: the run can no longer be restored.",
               ""};
      choice = "[n] Keep in quarantine   [y] Delete for good";
      shortChoice = "[n] Keep   [y] Delete";
      break;
    case kAskDeleteAll: {
      int64_t total = 0;
      for (const Held& r : q.Runs) total += r.Bytes;
      texts = {fmt::format("Delete all {} for good?", output::Plural(static_cast<int64_t>(q.Runs.size()), "run")), "",
               "This empties the quarantine and frees " + output::Bytes(total) +
                   " now. There is no undo: none of these runs can be restored.",
               ""};
      choice = "[n] Keep in quarantine   [y] Delete all for good";
      shortChoice = "[n] Keep   [y] Delete all";
      break;
    }
  }
  std::vector<std::string> body;
  for (const std::string& t : texts) {
    for (std::string& l : wrapLine(t, tw)) body.push_back(std::move(l));
  }
  // The answers are kept on one line rather than wrapped, so a narrow box gets the shorter wording
  // instead.
  body.push_back(detail::width(choice) > tw ? shortChoice : choice);

  const std::string border = "+" + std::string(static_cast<size_t>(std::max(bw - 2, 0)), '-') + "+";
  std::vector<std::string> out{"", border};
  for (const std::string& l : body) out.push_back("| " + l + blanks(bw - detail::width(l) - 4) + " |");
  out.push_back(border);
  return out;
}

std::vector<std::string> Model::toolsView() {
  if (err) return frame("tools", {"  Could not read the tools: " + err->Message()}, -1, "esc back");
  static constexpr std::string_view keys = "1234567890";
  std::vector<std::string> body{"  Each tool looks first, then opens the review screen.",
                                "  Nothing moves until you confirm there.", ""};
  int focus = -1;
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    char k = i < keys.size() ? keys[i] : ' ';
    body.push_back(fmt::format("  {} {}  {}", marker(static_cast<int>(i) == toolCursor), k, t.Title));
    if (static_cast<int>(i) == toolCursor) focus = static_cast<int>(body.size());
    body.push_back(blanks(9) + t.Short);
  }
  return frame("tools", body, focus, "up/down move   enter or 1-9, 0 open   esc back");
}

std::vector<std::string> Model::foldersView() {
  const Tool t = tool();
  std::string where = folder;
  if (where.empty()) {
    // A folder chosen by the user replaces the tool's own list; without one, the list is joined
    // with commas.
    for (const std::string& d : t.Dirs) where += (where.empty() ? "" : ", ") + d;
  }
  if (where.empty()) where = "its default folders";
  std::vector<std::string> body{"  " + t.Short, "", "  Looks in: " + printable(where), ""};
  std::string keys;
  if (editing) {
    body.push_back("  Folder: " + printable(input) + "_");
    if (!inputErr.empty()) body.push_back("  " + printable(inputErr));
    body.emplace_back();
    body.push_back("  One folder. It replaces the default folders. ~ is your home folder.");
    keys = "enter use this folder   esc cancel";
  } else {
    body.push_back("  Kirv only looks. The review screen lists what it found.");
    body.push_back("  Nothing moves until you confirm there.");
    keys = "enter look   f change folder   esc back";
  }
  return frame(toolTitle(t), body, -1, keys);
}

std::vector<std::string> Model::appsView() {
  const int w = boxWidth();
  const std::vector<App> shown = shownApps();
  std::vector<std::string> body{"  Pick the app to remove.",
                                "  The review screen lists it with the files it left behind.",
                                "  Nothing moves until you confirm there.", ""};
  body.push_back(appFilter.empty() ? "  Type to filter." : "  Filter: " + printable(appFilter) + "_");
  body.emplace_back();
  if (loading)
    body.push_back("  Reading the installed apps...");
  else if (err)
    body.push_back("  Could not read the installed apps: " + err->Message());
  else if (!apps.empty() && shown.empty())
    body.push_back("  No app matches the filter. esc clears it.");
  else if (apps.empty())
    body.push_back("  No apps that Kirv can remove are installed.");

  // A third of the box goes to the names: 26 columns at width 80, and 8 at the smallest width of
  // 24.
  const int nameW = std::clamp(w / 3, 8, 28);
  int focus = -1;
  for (size_t i = 0; i < shown.size(); ++i) {
    std::string name = truncate(printable(shown[i].Name), nameW);
    // Padding by display width, not bytes, keeps the paths in one column when a name holds
    // accented or wide characters.
    name += blanks(nameW - detail::width(name));
    if (static_cast<int>(i) == sub) focus = static_cast<int>(body.size());
    // Cut to w - 2, the width at which frame() wraps, so each app stays on a single row however
    // long its path is.
    body.push_back(truncate(
        fmt::format("  {} {}  {}", marker(static_cast<int>(i) == sub), name, printable(shown[i].Path)), w - 2));
  }
  return frame(toolTitle(tool()), body, focus, "enter pick   type to filter   esc back   up/down move");
}

}  // namespace kirv::menu::detail
