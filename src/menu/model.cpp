// The menu's model: the outer loop, the messages of background loads and
// every key of every screen.
#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "menu/detail.hpp"
#include "menu/menu.hpp"

namespace kirv::menu {

namespace detail {

namespace {

// Removes the last character of s (one byte when s does not end in a whole
// character).
void dropLast(std::string& s) {
  if (s.empty()) return;
  // The walk back passes at most three continuation bytes, the most a UTF-8 character can have.
  // For "a" followed by the bytes C3 A9, i goes from 2 to 1, w is 2 and both bytes are erased.
  size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  size_t w = 0;
  char32_t r = text::DecodeRune(std::string_view(s).substr(i), &w);
  // A real U+FFFD in the text is three bytes wide, so the rune alone does not show a decoding
  // failure; together with width 1 it does, and then just the last byte goes.
  bool whole = w == s.size() - i && !(r == 0xFFFD && w == 1);
  s.erase(whole ? i : s.size() - 1);
}

bool isBack(const std::string& k) { return k == "esc" || k == "left" || k == "h" || k == "q"; }
bool isUp(const std::string& k) { return k == "up" || k == "k"; }
bool isDown(const std::string& k) { return k == "down" || k == "j"; }

// An empty list gives 0, not -1. The index can therefore still lie past the end, so act, tool and
// appsKey check the size before they use it.
int lastIndex(size_t n) { return std::max(static_cast<int>(n) - 1, 0); }

}  // namespace

Model::Model(Context c, Backend backend, bool col, int cur, std::string n)
    : ctx(std::move(c)), b(std::move(backend)), color(col), cursor(cur), notice(std::move(n)) {}

tui::Cmd Model::Update(const tui::Msg& msg) {
  // Quit goes first: an effect with both fields set would end the loop and drop its task.
  Effect e = update(msg);
  if (e.quit) return tui::Cmd::Quit();
  if (e.task) return tui::Cmd(std::move(e.task));
  return {};
}

Effect Model::update(const tui::Msg& msg) {
  if (const auto* s = msg.As<tui::WindowSize>()) {
    width = s->Width;
    height = s->Height;
  } else if (const auto* m = msg.As<PageMsg>()) {
    // Each load copies seq into its message when it is built. Moving to another page raises seq,
    // so the screen test alone would not do: a slow history result would land on the system check
    // page.
    if (m->seq == seq && screen == kScreenPage) {
      loading = false;
      text = m->r.Text;
      err = m->r.Err;
    }
  } else if (const auto* m = msg.As<AppsMsg>()) {
    if (m->seq == seq && screen == kScreenApps) {
      loading = false;
      apps = m->apps;
      err = m->err;
    }
  } else if (const auto* m = msg.As<QuarantineMsg>()) {
    if (m->seq == seq && screen == kScreenQuarantine) {
      loading = false;
      q = m->q;
      err = m->err;
      // The list may have become shorter: with sub at 2 and two runs left, sub becomes 1.
      sub = std::min(sub, lastIndex(q.Runs.size()));
    }
  } else if (const auto* m = msg.As<DoneMsg>()) {
    if (m->seq == seq && screen == kScreenQuarantine) {
      // The seq still matches here because quarantineKey drops every key while busy is set, so no
      // key can have left the screen in the meantime.
      busy = false;
      note = m->r.Text;
      if (m->r.Err) note += "\nCould not finish: " + m->r.Err->Message();
      // The old list stays on screen until the new one arrives.
      return loadQuarantine();
    }
  } else if (const auto* k = msg.As<tui::Key>()) {
    return key(*k);
  } else if (const auto* p = msg.As<tui::Paste>()) {
    paste(p->Text);
  }
  return {};
}

// Ends the current loop, not yet the program: run() reads launch after the loop has returned and
// starts the chosen action from there.
Effect Model::end(LaunchId l) {
  launch = l;
  Effect e;
  e.quit = true;
  return e;
}

Effect Model::key(const tui::Key& k) {
  // While busy, ctrl+c falls through to the switch and quarantineKey drops it like any other key.
  if (k.Name == "ctrl+c" && !busy) return end(kLaunchNone);
  switch (screen) {
    case kScreenMenu: return menuKey(k);
    case kScreenHelp: screen = kScreenMenu; return {};
    case kScreenExplore: return exploreKey(k);
    case kScreenPage: return pageKey(k);
    case kScreenQuarantine: return quarantineKey(k);
    case kScreenTools: return toolsKey(k);
    case kScreenFolders: return foldersKey(k);
    case kScreenApps: return appsKey(k);
  }
  return {};
}

// A paste is text, never a key: a pasted "1" must not open a choice nor a
// pasted "y" answer the delete question. Only the two text fields take it.
void Model::paste(const std::string& s) {
  if (screen == kScreenFolders && editing) {
    input += s;
    inputErr.clear();
  } else if (screen == kScreenApps) {
    appFilter += s;
    sub = 0;
  }
}

// Leaving a screen that may load changes the seq, so that a late result
// of the screen left cannot land anywhere.
void Model::leaveFor(ScreenId to) {
  screen = to;
  seq++;
  sub = 0;
  offset = 0;
  err.reset();
  loading = false;
}

void Model::back() {
  leaveFor(kScreenMenu);
  confirming = false;
  note.clear();
}

// The err reset in leaveFor matters here: toolsView draws err in place of the list, so a failed
// read of the apps would otherwise hide the tools. The list and toolCursor stay as they were.
void Model::backToTools() {
  leaveFor(kScreenTools);
  editing = false;
  input.clear();
  inputErr.clear();
}

// --- home ----------------------------------------------------------------------

Effect Model::menuKey(const tui::Key& k) {
  notice.clear();
  const std::string& n = k.Name;
  if (isUp(n)) {
    cursor = std::max(cursor - 1, 0);
  } else if (isDown(n)) {
    cursor = std::min(cursor + 1, static_cast<int>(choices.size()) - 1);
  } else if (n == "enter") {
    return open(cursor);
  } else if (n.size() == 1 && n[0] >= '1' && n[0] <= '7') {
    cursor = n[0] - '1';
    return open(cursor);
  } else if (n == "?") {
    screen = kScreenHelp;
  } else if (n == "q") {
    return end(kLaunchNone);
  }
  return {};
}

Effect Model::open(int i) {
  // Has to come before a load is built, since showPage and loadQuarantine copy the current seq
  // into their task.
  seq++;
  sub = 0;
  offset = 0;
  err.reset();
  switch (i) {
    case 0: return end(kLaunchReview);
    case 1: screen = kScreenExplore; return {};
    case 2: {
      screen = kScreenTools;
      // Called directly on the loop, not as a task, so this screen has no loading state: the list
      // or the error is there before the next draw.
      auto got = b.Tools();
      if (got) {
        tools = std::move(*got);
      } else {
        tools.clear();
        err = got.error();
      }
      toolCursor = std::min(toolCursor, lastIndex(tools.size()));
      return {};
    }
    case 3:
      screen = kScreenQuarantine;
      loading = true;
      return loadQuarantine();
    case 4: return showPage("history", "Reading the history...", b.History);
    case 5: return showPage("system check", "Checking...", b.Doctor);
    case 6: {
      std::function<Report(const Context&)> load;
      // The test is needed because a lambda around an empty function is itself not empty: showPage
      // would take it for a real load and the call inside would throw.
      if (b.Settings) {
        load = [settings = b.Settings](const Context& c) {
          Report r = settings(c);
          r.Text += settingsHelp;
          return r;
        };
      }
      return showPage("settings", "Reading the settings...", std::move(load));
    }
  }
  return {};
}

// The load runs off the loop and gets the loop's context for commands, so
// it is cancelled and waited for when the loop ends; a result that comes
// after the user moved on is dropped by its seq.
Effect Model::showPage(std::string t, std::string wait, std::function<Report(const Context&)> load) {
  screen = kScreenPage;
  title = std::move(t);
  text = std::move(wait);
  if (!load) {
    loading = false;
    return {};
  }
  loading = true;
  return Effect{.task = [load = std::move(load), s = seq](const Context& c) { return tui::Msg(PageMsg{s, load(c)}); }};
}

Effect Model::loadQuarantine() {
  // The task holds copies of the function and seq, not the model, because keys go on changing the
  // model while it runs. Setting loading is left to the caller.
  return Effect{.task = [load = b.Quarantine, s = seq](const Context&) {
    QuarantineMsg m;
    m.seq = s;
    if (auto got = load())
      m.q = std::move(*got);
    else
      m.err = got.error();
    return tui::Msg(std::move(m));
  }};
}

// --- explore and pages -----------------------------------------------------------

Effect Model::exploreKey(const tui::Key& k) {
  const std::string& n = k.Name;
  if (isUp(n)) {
    sub = std::max(sub - 1, 0);
  } else if (isDown(n)) {
    sub = std::min(sub + 1, static_cast<int>(exploreChoices.size()) - 1);
  } else if (n == "enter") {
    return sub == 0 ? end(kLaunchAnalyze) : exploreOpen();
  } else if (n == "1") {
    sub = 0;
    return end(kLaunchAnalyze);
  } else if (n == "2") {
    sub = 1;
    return exploreOpen();
  } else if (isBack(n)) {
    back();
  }
  return {};
}

Effect Model::exploreOpen() {
  seq++;
  return showPage("system data", "Measuring System Data (a folder can take up to 20 seconds)...", b.Explain);
}

Effect Model::pageKey(const tui::Key& k) {
  const int step = bodyHeight();
  const std::string& n = k.Name;
  if (isDown(n)) {
    // There is no upper bound here, as the number of wrapped lines is known only when frame()
    // draws. It clamps offset and stores it, so the next "up" starts from the line really shown.
    offset++;
  } else if (isUp(n)) {
    offset = std::max(offset - 1, 0);
  } else if (n == "pgdown") {
    offset += step;
  } else if (n == "pgup") {
    offset = std::max(offset - step, 0);
  } else if (n == "home" || n == "g") {
    offset = 0;
  } else if (n == "end" || n == "G") {
    offset = 1 << 30;  // drawing brings it down to the last page
  } else if (isBack(n)) {
    back();
  }
  return {};
}

// --- quarantine -------------------------------------------------------------------

Effect Model::quarantineKey(const tui::Key& k) {
  // While a restore or delete runs nothing may change the seq under it.
  if (busy) return {};
  const std::string& n = k.Name;
  if (confirming) {
    // Enter is not an answer, so pressing it twice on a run asks about the restore but does not
    // start it.
    if (n == "y" || n == "Y") return act();
    if (n == "n" || n == "N" || n == "esc") confirming = false;
    return {};
  }
  if (isDown(n)) {
    sub = std::min(sub + 1, lastIndex(q.Runs.size()));
  } else if (isUp(n)) {
    sub = std::max(sub - 1, 0);
  } else if (n == "enter") {
    askAbout(kAskRestore);
  } else if (n == "d") {
    askAbout(kAskDelete);
  } else if (n == "D") {
    askAbout(kAskDeleteAll);
  } else if (isBack(n)) {
    back();
  }
  return {};
}

void Model::askAbout(AskId a) {
  // The loading test matters because q keeps the runs of an earlier visit while they are read
  // again; those must not be acted on.
  if (q.Runs.empty() || loading || err) return;
  confirming = true;
  ask = a;
  note.clear();
}

// The restore or delete gets no context: once started it runs to its end,
// and the loop waits for it even when it is ended from outside.
Effect Model::act() {
  confirming = false;
  std::vector<std::string> ids;
  if (ask == kAskDeleteAll) {
    // "Delete all" sends the IDs of the runs in q, so a run that is not in this list is not part
    // of the request.
    for (const Held& h : q.Runs) ids.push_back(h.ID);
  } else if (sub >= 0 && static_cast<size_t>(sub) < q.Runs.size()) {
    ids.push_back(q.Runs[static_cast<size_t>(sub)].ID);
  }
  // The restore branch of the task calls ids.front(), which is undefined on an empty vector.
  if (ids.empty()) return {};
  busy = true;
  return Effect{.task = [restore = b.Restore, del = b.Delete, a = ask, ids = std::move(ids), s = seq](const Context&) {
    return tui::Msg(DoneMsg{s, a == kAskRestore ? restore(ids.front()) : del(ids)});
  }};
}

// --- tools, folders and apps -------------------------------------------------------

Effect Model::toolsKey(const tui::Key& k) {
  // The position in this string is the tool's index: "1" gives 0 and "0" gives 9, the tenth tool.
  // With nine tools "0" does nothing, and tools after the tenth are reached by moving. toolsView
  // labels its rows from the same string.
  static constexpr std::string_view keys = "1234567890";
  const std::string& n = k.Name;
  if (isDown(n)) {
    toolCursor = std::min(toolCursor + 1, lastIndex(tools.size()));
  } else if (isUp(n)) {
    toolCursor = std::max(toolCursor - 1, 0);
  } else if (n == "enter") {
    return openTool();
  } else if (n.size() == 1 && keys.find(n[0]) != std::string_view::npos) {
    size_t pos = keys.find(n[0]);
    if (pos >= tools.size()) return {};
    toolCursor = static_cast<int>(pos);
    return openTool();
  } else if (isBack(n)) {
    back();
  }
  return {};
}

Effect Model::openTool() {
  if (tools.empty()) return {};
  Tool t = tool();
  seq++;
  offset = 0;
  err.reset();
  // Folders is tested before App, so a tool with both set gets the folder screen. A tool with
  // neither starts at once.
  if (t.Folders) {
    screen = kScreenFolders;
    folder.clear();
    folderPath.clear();
    input.clear();
    inputErr.clear();
    editing = false;
    return {};
  }
  if (t.App) {
    screen = kScreenApps;
    apps.clear();
    appFilter.clear();
    sub = 0;
    loading = true;
    return Effect{.task = [load = b.Apps, s = seq](const Context& c) {
      AppsMsg m;
      m.seq = s;
      if (auto got = load(c))
        m.apps = std::move(*got);
      else
        m.err = got.error();
      return tui::Msg(std::move(m));
    }};
  }
  return runTool();
}

Effect Model::runTool() {
  run = ToolRun{};
  run.id = tool().ID;
  return end(kLaunchTool);
}

Effect Model::foldersKey(const tui::Key& k) {
  const std::string& n = k.Name;
  // Letters are commands only outside the field: "q" goes back here, but while editing it is typed
  // into the path, and esc is the key that leaves the field.
  if (!editing) {
    if (n == "enter") {
      run = ToolRun{};
      run.id = tool().ID;
      if (!folderPath.empty()) run.dirs = {folderPath};
      return end(kLaunchTool);
    }
    if (n == "f") {
      editing = true;
      input = folder;
      inputErr.clear();
    } else if (isBack(n)) {
      backToTools();
    }
    return {};
  }
  if (n == "enter") {
    useFolder();
  } else if (n == "esc") {
    editing = false;
    input.clear();
    inputErr.clear();
  } else if (n == "ctrl+u") {
    input.clear();
    inputErr.clear();
  } else if (n == "backspace") {
    dropLast(input);
    inputErr.clear();
  } else if (k.Typed()) {
    input += k.Text;
    inputErr.clear();
  }
  return {};
}

void Model::useFolder() {
  std::string typed = text::TrimSpace(input);
  if (typed.empty()) {
    inputErr = "Type the path of a folder, or press esc to keep the default folders.";
    return;
  }
  auto got = b.Folder(typed);
  if (!got) {
    inputErr = "Cannot use " + typed + ": " + got.error().Message() + ".";
    return;
  }
  // folder keeps what was typed, for display and for the next edit; folderPath keeps what the
  // backend returned, which is what the tool gets. On either failure above, both keep their old
  // values and the field stays open.
  folder = typed;
  folderPath = std::move(*got);
  editing = false;
  input.clear();
  inputErr.clear();
}

Effect Model::appsKey(const tui::Key& k) {
  // sub counts within the filtered list, not within apps. Both this method and appsView get that
  // list from shownApps, so the marked row is the app that enter picks.
  const std::vector<App> shown = shownApps();
  const std::string& n = k.Name;
  // isUp and isDown are not used here: they also accept "k" and "j", which must reach the filter
  // as text.
  if (n == "down") {
    sub = std::min(sub + 1, lastIndex(shown.size()));
  } else if (n == "up") {
    sub = std::max(sub - 1, 0);
  } else if (n == "enter") {
    if (shown.empty() || loading || sub < 0 || static_cast<size_t>(sub) >= shown.size()) return {};
    run = ToolRun{};
    run.id = tool().ID;
    run.app = shown[static_cast<size_t>(sub)].Path;
    return end(kLaunchTool);
  } else if (n == "esc") {
    if (appFilter.empty()) {
      backToTools();
    } else {
      appFilter.clear();
      sub = 0;
    }
  } else if (n == "backspace") {
    dropLast(appFilter);
    sub = 0;
  } else if (n == "/") {
    // Not filter text: a habit from other lists, never a name.
  } else if (k.Typed()) {
    appFilter += k.Text;
    sub = 0;
  }
  return {};
}

Tool Model::tool() const {
  // A default Tool stands for "none", so callers can read its fields without a check of their own.
  if (toolCursor < 0 || static_cast<size_t>(toolCursor) >= tools.size()) return {};
  return tools[static_cast<size_t>(toolCursor)];
}

std::vector<App> Model::shownApps() const {
  std::string f = text::ToLower(text::TrimSpace(appFilter));
  if (f.empty()) return apps;
  std::vector<App> out;
  for (const App& a : apps) {
    if (text::ToLower(a.Name).find(f) != std::string::npos || text::ToLower(a.Path).find(f) != std::string::npos)
      out.push_back(a);
  }
  return out;
}

// --- the outer loop -----------------------------------------------------------------

Status run(const Context& ctx, const Backend& b, bool color, const LoopFn& loop) {
  int cursor = 0;
  std::string notice;
  for (;;) {
    // Each round starts with a new model, and just the cursor and the notice carry over. Screens,
    // lists and scroll positions start afresh after an action.
    Model m(ctx, b, color, cursor, notice);
    KIRV_TRY(loop(ctx, m));
    cursor = m.cursor;
    Status done;
    switch (m.launch) {
      case kLaunchNone: return Ok();
      case kLaunchReview: done = b.Review(ctx); break;
      case kLaunchAnalyze: done = b.Analyze(ctx); break;
      case kLaunchTool: done = b.RunTool(ctx, m.run.id, m.run.dirs, m.run.app); break;
    }
    // A cancelled context ends the program with its error. Without this test the menu would open
    // again and show the cancellation as a notice.
    if (ctx.Done()) return Fail(*ctx.Err());
    notice = done ? "" : "Could not finish: " + done.error().Message();
  }
}

}  // namespace detail

Status Run(const Context& ctx, const Backend& b, bool color, const tui::Options& io) {
  // Capturing io by reference is fine because the lambda is used only inside this call, while io
  // is alive.
  return detail::run(ctx, b, color, [&io](const Context& c, detail::Model& m) { return tui::Run(c, m, io); });
}

}  // namespace kirv::menu
