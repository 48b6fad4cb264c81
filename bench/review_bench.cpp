// Measures one key press on the review's list: the key through Update (with
// its scrolling), the View, and the bytes of the new frame. The plan holds
// many items and every group is expanded, so every row is listed.
//
//   kirv_review_bench [--items N] [--presses N] [--width N] [--height N]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "env/env.hpp"
#include "review/detail.hpp"
#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace review = kirv::review::detail;
namespace tui = kirv::tui;

kirv::plan::Plan bigPlan(int n, const std::string& home) {
  static constexpr std::string_view risks[] = {"safe", "safe", "safe", "moderate", "moderate", "risky"};
  kirv::plan::Plan p;
  p.Kind = "clean";
  p.Home = home;
  for (int i = 0; i < n; i++) {
    kirv::plan::Item it;
    it.ID = fmt::format("{:06}", i + 1);
    it.Source = fmt::format("rule{}.cache", i % 60);
    it.Path = fmt::format("{}/Library/Caches/com.example.app{}/\xe6\x97\xa5\xe6\x9c\xac/{}", home, i % 997, i);
    it.Bytes = static_cast<int64_t>((i * 7919) % 100000) * 1000;
    it.Risk = kirv::rules::Risk::Parse(risks[i % 6]);
    it.Action = kirv::rules::kQuarantine;
    it.Explain = "Made again by the app when it needs it.";
    it.Selected = i % 3 != 0;
    p.Items.push_back(std::move(it));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 100000, presses = 1000, width = 100, height = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--items")
      items = v;
    else if (flag == "--presses")
      presses = v;
    else if (flag == "--width")
      width = v;
    else if (flag == "--height")
      height = v;
  }

  const std::string home = "/Users/ada";
  auto plan = std::make_shared<kirv::plan::Plan>(bigPlan(items, home));
  review::Model m(kirv::Context::Background(), kirv::env::New(home), kirv::config::Defaults(), nullptr, nullptr);
  m.setLook(tui::Look{tui::Profile::kANSI256, true});
  m.Update(tui::WindowSize{width, height});
  auto start = Clock::now();
  m.setPlan(plan);
  double setPlanMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto& g : m.groups) {
    g.open = true;
    g.showAll = true;
  }
  size_t rows = m.rows().size();

  tui::detail::FrameRenderer renderer;
  size_t bytes = renderer.frame(m.View(), width, height).size();
  std::vector<double> ms;
  for (int i = 0; i < presses; i++) {
    // Down through the list with a step back now and then, and a space
    // (selecting) every so often.
    std::string_view key = i % 4 == 3 ? "k" : i % 10 == 5 ? " " : "j";
    auto t = Clock::now();
    m.Update(tui::Key{std::string(key), std::string(key.size() == 1 ? key : "")});
    bytes += renderer.frame(m.View(), width, height).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print(
      "review key press and redraw ({} items, {} rows, {}x{}): median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms "
      "(goal 16 ms); plan shown in {:.1f} ms, {} bytes\n",
      items, rows, width, height, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), setPlanMs, bytes);
}
