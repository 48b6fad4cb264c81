// Measures the terminal UI runtime's part of one key press: the key decoded,
// the view's lines cut to the terminal, and the bytes of the new frame made.
// A synthetic list screen of 100,000 styled rows stands in for a screen; a
// screen's own benchmark times its Update and View the same way.
//
//   kirv_tui_bench [--rows N] [--presses N] [--width N] [--height N]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tui/detail.hpp"
#include "tui/tui.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace tui = kirv::tui;

// A cursor over many rows; the view is the window of rows around it.
class List : public tui::Model {
 public:
  List(int rows, int height) : height_(height) {
    tui::Style bold = tui::Style(tui::Look{tui::Profile::kANSI256, true}).Bold();
    tui::Style faint = tui::Style(tui::Look{tui::Profile::kANSI256, true}).Faint();
    for (int i = 0; i < rows; i++) {
      rows_.push_back(fmt::format("  [ ] {} {}  {:>8}", bold(fmt::format("item {:06}", i)),
                                  faint(fmt::format("~/Library/Caches/some.app/{}/\xe6\x97\xa5\xe6\x9c\xac", i)),
                                  fmt::format("{} MB", i % 1000)));
    }
  }
  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& m) override {
    if (const tui::Key* k = m.As<tui::Key>()) {
      if (k->Name == "down") cursor_ = std::min<int>(cursor_ + 1, static_cast<int>(rows_.size()) - 1);
      if (k->Name == "up") cursor_ = std::max(cursor_ - 1, 0);
    }
    return {};
  }
  std::vector<std::string> View() override {
    int first = std::max(0, cursor_ - height_ / 2);
    std::vector<std::string> lines;
    for (int i = first; i < first + height_ && i < static_cast<int>(rows_.size()); i++)
      lines.push_back((i == cursor_ ? "> " : "  ") + rows_[i]);
    return lines;
  }

 private:
  int height_;
  int cursor_ = 0;
  std::vector<std::string> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000, presses = 2000, width = 100, height = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--rows")
      rows = v;
    else if (flag == "--presses")
      presses = v;
    else if (flag == "--width")
      width = v;
    else if (flag == "--height")
      height = v;
  }

  List model(rows, height);
  tui::detail::KeyDecoder dec;
  tui::detail::FrameRenderer renderer;
  std::vector<tui::detail::DecodedInput> got;
  size_t bytes = renderer.frame(model.View(), width, height).size();

  std::vector<double> ms;
  for (int i = 0; i < presses; i++) {
    auto start = Clock::now();
    dec.feed(i % 4 == 3 ? "\x1b[A" : "\x1b[B", got);
    for (auto& in : got) std::visit([&model](auto& v) { model.Update(tui::Msg(v)); }, in);
    got.clear();
    bytes += renderer.frame(model.View(), width, height).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("tui key press and redraw ({} rows, {}x{}): median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms, {} bytes\n",
             rows, width, height, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), bytes);
}
