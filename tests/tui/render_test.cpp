// The renderer, checked on a small fake terminal that understands what it
// writes: cursor placement, clearing, erasing to the end of a line, styles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/detail.hpp"

namespace kirv::tui::detail {
namespace {

// A terminal of fixed size with autowrap off: the cursor stays on the last
// column once it gets there, so a character written past it replaces the
// last one and an erase from there takes the last cell, as on a real
// terminal.
class FakeTerm {
 public:
  FakeTerm(int w, int h) : w_(w), h_(h), rows_(h, std::string(w, ' ')) {}

  void Write(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\x1b') {
        size_t n = escapeLen(s, i);
        apply(s.substr(i, n));
        i += n;
        continue;
      }
      ASSERT_GE(static_cast<unsigned char>(s[i]), 0x20) << "control byte written";
      rows_[y_][x_] = s[i];
      x_ = std::min(x_ + 1, w_ - 1);
      i++;
    }
  }

  std::vector<std::string> Screen() const {
    std::vector<std::string> out;
    for (const auto& r : rows_) out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
    return out;
  }

 private:
  void apply(const std::string& e) {
    ASSERT_GE(e.size(), 3u);
    ASSERT_EQ(e[1], '[');
    char f = e.back();
    std::string p = e.substr(2, e.size() - 3);
    if (f == 'm') return;
    if (f == 'J') {
      ASSERT_EQ(p, "2");
      for (auto& r : rows_) r.assign(w_, ' ');
    } else if (f == 'K') {
      ASSERT_EQ(p, "");
      for (int c = x_; c < w_; c++) rows_[y_][c] = ' ';
    } else if (f == 'H') {
      size_t semi = p.find(';');
      ASSERT_NE(semi, std::string::npos);
      y_ = std::stoi(p.substr(0, semi)) - 1;
      x_ = std::stoi(p.substr(semi + 1)) - 1;
      ASSERT_TRUE(y_ >= 0 && y_ < h_) << "row " << y_ + 1 << " is off the screen";
    } else {
      FAIL() << "unexpected escape " << p << f;
    }
  }

  int w_, h_;
  int x_ = 0, y_ = 0;
  std::vector<std::string> rows_;
};

int rowsWritten(const std::string& bytes) {
  int n = 0;
  for (size_t i = 0; (i = bytes.find(";1H", i)) != std::string::npos; i++) n++;
  return n;
}

TEST(Renderer, DrawsTheViewCutToTheTerminal) {
  FakeTerm t(10, 3);
  FrameRenderer r;
  t.Write(r.frame({"title", "a line much wider than ten", "", "fourth", "fifth"}, 10, 3));
  EXPECT_EQ(t.Screen(), (std::vector<std::string>{"title", "a line muc", ""}));
}

TEST(Renderer, ALineAsWideAsTheTerminalKeepsItsLastCell) {
  FakeTerm t(10, 2);
  FrameRenderer r;
  t.Write(r.frame({"|        |", "\x1b[1m|bold    |\x1b[0m"}, 10, 2));
  EXPECT_EQ(t.Screen(), (std::vector<std::string>{"|        |", "|bold    |"}));
  // Shorter again: the rest of the row is cleared.
  t.Write(r.frame({"|  |", "|bold    |"}, 10, 2));
  EXPECT_EQ(t.Screen(), (std::vector<std::string>{"|  |", "|bold    |"}));
}

TEST(Renderer, WritesOnlyWhatChanged) {
  FakeTerm t(20, 5);
  FrameRenderer r;
  std::vector<std::string> view = {"kirv / review", "----", "\x1b[1m> item one\x1b[0m", "  item two", "status"};
  t.Write(r.frame(view, 20, 5));

  EXPECT_EQ(r.frame(view, 20, 5), "") << "an unchanged view writes nothing";

  view[2] = "  item one";
  view[3] = "\x1b[1m> item two\x1b[0m";
  std::string bytes = r.frame(view, 20, 5);
  EXPECT_EQ(rowsWritten(bytes), 2);
  EXPECT_EQ(bytes.find("kirv / review"), std::string::npos);
  t.Write(bytes);
  EXPECT_EQ(t.Screen(), (std::vector<std::string>{"kirv / review", "----", "  item one", "> item two", "status"}));

  // A shorter view clears the rows it no longer uses, and only those.
  bytes = r.frame({"kirv / review", "----"}, 20, 5);
  EXPECT_EQ(rowsWritten(bytes), 3);
  t.Write(bytes);
  EXPECT_EQ(t.Screen(), (std::vector<std::string>{"kirv / review", "----", "", "", ""}));

  // A line that grows shorter leaves nothing of its old end.
  t.Write(r.frame({"kirv", "----"}, 20, 5));
  EXPECT_EQ(t.Screen()[0], "kirv");
}

TEST(Renderer, NewSizeRepaintsEverything) {
  FrameRenderer r;
  std::vector<std::string> view = {"one", "two", "three"};
  FakeTerm t(10, 3);
  t.Write(r.frame(view, 10, 3));

  r.invalidate();
  std::string bytes = r.frame(view, 10, 3);
  EXPECT_EQ(bytes.rfind("\x1b[2J", 0), 0u);
  EXPECT_EQ(rowsWritten(bytes), 3);

  // Fewer rows: the view is cut to them.
  FakeTerm small(4, 2);
  bytes = r.frame(view, 4, 2);
  EXPECT_EQ(rowsWritten(bytes), 2);
  small.Write(bytes);
  EXPECT_EQ(small.Screen(), (std::vector<std::string>{"one", "two"}));

  EXPECT_EQ(r.frame(view, 0, 0), "\x1b[2J");
}

}  // namespace
}  // namespace kirv::tui::detail
