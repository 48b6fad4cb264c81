// A review model driven by hand: its commands are collected instead of run
// by a loop, so a test delivers messages, runs the background functions it
// wants, and looks at the model in between.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "config/config.hpp"
#include "env/env.hpp"
#include "plan/plan.hpp"
#include "review/detail.hpp"
#include "tui/tui.hpp"

namespace kirv::review::testing {

using detail::Model;

inline const std::string home = "/Users/ada";

// 2 March 2026, 10:00 UTC.
inline Time fixedNow() { return FromUnixNano(1772445600LL * 1'000'000'000); }

inline plan::Item item(std::string source, std::string path, int64_t bytes, std::string risk, bool selected = false) {
  plan::Item it;
  it.Source = std::move(source);
  it.Path = path.starts_with("/") ? path : home + "/" + path;
  it.Bytes = bytes;
  it.Risk = rules::Risk::Parse(risk);
  it.Selected = selected;
  it.Regenerates = it.Risk == rules::kSafe;
  it.Action = rules::kQuarantine;
  it.Explain = "Made again by the app when it needs it. Lives in " + home + "/Library.";
  return it;
}

inline plan::Item command(std::string source, std::vector<std::string> cmd, int64_t bytes) {
  plan::Item it = item(std::move(source), "Library/Caches/Homebrew", bytes, "safe");
  it.Action = rules::kOfficialCommand;
  it.Command = std::move(cmd);
  it.Explain = "Homebrew's own cleanup removes old downloads and versions.";
  return it;
}

inline plan::Plan planOf(std::vector<plan::Item> items, std::vector<plan::Skip> skips = {}) {
  plan::Plan p;
  p.Kind = "clean";
  p.Home = home;
  p.CreatedAt = fixedNow();
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].ID.empty()) items[i].ID = fmt::format("{:04d}", i + 1);
  p.Items = std::move(items);
  p.Skipped = std::move(skips);
  return p;
}

// The key as the runtime names it; a single character also types itself.
inline tui::Key keyOf(std::string_view name) {
  tui::Key k{std::string(name), ""};
  if (name == " " || (text::RuneCount(name) == 1 && name[0] > ' ')) k.Text = std::string(name);
  return k;
}

class Driver {
 public:
  explicit Driver(plan::Plan p = {}, std::string_view homeDir = home)
      : m(
            Context::Background(), env::New(std::string(homeDir)), config::Defaults(),
            [p](const Context&, const walk::Progress&) -> Result<plan::Plan> { return p; }, whyOf) {
    // Dates of the receipt are local; the golden texts are in UTC.
    static bool utc = [] {
      ::setenv("TZ", "UTC", 1);
      ::tzset();
      return true;
    }();
    (void)utc;
    m.motion = false;
    m.now = fixedNow;
    m.command = [this](std::string_view what, tui::Cmd::Fn fn) {
      pending.emplace_back(std::string(what), std::move(fn));
      return tui::Cmd();
    };
  }
  ~Driver() { loop.Cancel(); }

  // Opens the screen and lets the plan producer's plan arrive.
  Driver& open() {
    (void)m.Init();
    run("scan");
    m.Update(run("waitScan"));
    return *this;
  }

  // Takes the first collected function of that name.
  tui::Cmd::Fn take(std::string_view what) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first != what) continue;
      tui::Cmd::Fn fn = std::move(it->second);
      pending.erase(it);
      return fn;
    }
    ADD_FAILURE() << "no command " << what << " was started";
    return [](const Context&) { return tui::Msg(); };
  }
  // Runs it on this thread.
  tui::Msg run(std::string_view what) { return take(what)(loop); }
  bool started(std::string_view what) const {
    for (const auto& p : pending)
      if (p.first == what) return true;
    return false;
  }

  Driver& keys(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) m.Update(keyOf(n));
    return *this;
  }
  Driver& size(int w, int h) {
    m.Update(tui::WindowSize{w, h});
    return *this;
  }
  // Moves the cursor to the first row that holds for pred.
  template <typename Pred>
  Driver& to(Pred pred) {
    auto rs = m.rows();
    for (size_t i = 0; i < rs.size(); i++) {
      if (pred(rs[i])) {
        m.cursor = static_cast<int>(i);
        m.Update(tui::WindowSize{m.width, m.height});
        return *this;
      }
    }
    ADD_FAILURE() << "no such row";
    return *this;
  }
  Driver& toItem(std::string_view id) {
    return to(
        [this, id](const detail::Row& r) { return r.kind == detail::kRowItem && m.plan->Items[r.index].ID == id; });
  }

  std::string view() {
    std::string out;
    for (const std::string& l : m.View()) out += l + "\n";
    return out;
  }

  bool selected(std::string_view id) const {
    for (const auto& it : m.plan->Items)
      if (it.ID == id) return it.Selected;
    ADD_FAILURE() << "no item " << id;
    return false;
  }

  static std::string whyOf(std::string_view detail) {
    return detail == "protected:mail" ? "Mail's messages and attachments" : "";
  }

  Model m;
  std::vector<std::pair<std::string, tui::Cmd::Fn>> pending;
  Context loop = Context::Background().WithCancel();
};

}  // namespace kirv::review::testing
