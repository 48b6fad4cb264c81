// A model on a fake back end, driven key by key. Background loads either run
// at once (Key) or are kept to be run later (Press returns them), which is
// how a test holds a load back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "menu/detail.hpp"
#include "menu/fake.hpp"

namespace kirv::menu {

// A key by its name; a one-character name types that character.
inline tui::Key KeyOf(std::string_view name) {
  std::string typed = text::RuneCount(name) == 1 ? std::string(name) : "";
  return tui::Key{std::string(name), typed};
}

// Runs started on the same day, 1.5 MB apart in size.
inline std::vector<Held> heldRuns(std::initializer_list<std::string> ids) {
  std::vector<Held> out;
  int64_t n = 1;
  for (const std::string& id : ids) {
    Held h;
    h.ID = id;
    h.Bytes = n++ * 1'500'000;
    h.Started = FromUnixNano(int64_t{1'700'000'000} * 1'000'000'000);
    h.ExpiresAfter = h.Started + std::chrono::hours(24 * 7);
    out.push_back(h);
  }
  return out;
}

// Plain tools named after their position.
inline std::vector<Tool> numberedTools(int n) {
  std::vector<Tool> out;
  for (int i = 1; i <= n; ++i) {
    Tool t;
    t.ID = fmt::format("tool{}", i);
    t.Title = fmt::format("Tool number {}", i);
    t.Short = fmt::format("What tool {} looks for.", i);
    out.push_back(t);
  }
  return out;
}

class MenuTest : public ::testing::Test {
 protected:
  MenuTest() : m(ctx, fake.Make(), false) {}

  // A new model on the back end as it is now (after its answers changed).
  void Reset() { m = detail::Model(ctx, fake.Make(), false); }

  // The key, and what it started, not yet run.
  detail::Effect Press(std::string_view name) { return m.update(tui::Msg(KeyOf(name))); }

  // Runs a background task and hands its message to the model, and so on
  // for what that starts.
  void Settle(detail::Effect e) {
    while (e.task) e = m.update(e.task(ctx));
  }

  // The key with its loads run at once; whether it ended the loop.
  bool Key(std::string_view name) {
    detail::Effect e = Press(name);
    bool quit = e.quit;
    Settle(std::move(e));
    return quit;
  }
  void Keys(std::initializer_list<std::string_view> names) {
    for (auto n : names) Key(n);
  }

  void Paste(std::string text) { Settle(m.update(tui::Msg(tui::Paste{std::move(text)}))); }

  // The drawn screen as one text.
  std::string Screen() {
    std::string out;
    for (const std::string& l : m.View()) out += l + "\n";
    return out;
  }

  static std::vector<Held> runs(std::initializer_list<std::string> ids) { return heldRuns(ids); }
  static std::vector<Tool> toolList(int n) { return numberedTools(n); }

  Context ctx = Context::Background();
  FakeBackend fake;
  detail::Model m;
};

}  // namespace kirv::menu
