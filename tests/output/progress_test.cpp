/*
 * Covers the three modes of a progress reporter: JSON lines, one status line redrawn in place, and
 * silence. Scan, Apply and Status write through the same writer, and Done clears what the status
 * line left on screen. The status line depends on the length of the text drawn before it, so the
 * order of calls in that test matters. The last test has several threads share one reporter.
 */
#include "output/progress.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kirv::output {
namespace {

TEST(Progress, JSONEventsLeaveOutZerosAndEmptyTexts) {
  StringWriter w;
  // Both modes are asked for, and only JSON lines come out: ndjson wins over the status line.
  auto p = NewProgress(w, /*ndjson=*/true, /*terminal=*/true);
  p->Scan("/Users/me/Library/Caches/<a&b>", 120, 4'100'000);
  p->Scan("", 0, 0);
  p->Apply(3, 10, "/x/y");
  p->Apply(0, 0, "");
  p->Status("command", "brew cleanup");
  p->Status("scan", "");
  p->Done();
  EXPECT_EQ(w.str(),
            "{\"type\":\"progress\",\"phase\":\"scan\",\"files\":120,\"bytes\":4100000,"
            "\"path\":\"/Users/me/Library/Caches/\\u003ca\\u0026b\\u003e\"}\n"
            "{\"type\":\"progress\",\"phase\":\"scan\"}\n"
            "{\"type\":\"progress\",\"phase\":\"apply\",\"done\":3,\"total\":10,\"path\":\"/x/y\"}\n"
            "{\"type\":\"progress\",\"phase\":\"apply\"}\n"
            "{\"type\":\"progress\",\"phase\":\"command\",\"text\":\"brew cleanup\"}\n"
            "{\"type\":\"progress\",\"phase\":\"scan\"}\n");
}

TEST(Progress, StatusLineRedrawsPadsAndBlanks) {
  StringWriter w;
  auto p = NewProgress(w, false, true);
  p->Scan("/ignored", 120, 4'100'000);
  EXPECT_EQ(w.str(), "\rScanning\u2026 120 files, 4.1 MB");
  w.clear();
  // Five characters shorter: five spaces cover the rest of the old text.
  p->Scan("/ignored", 9, 0);
  EXPECT_EQ(w.str(), "\rScanning\u2026 9 files, 0 B     ");
  w.clear();
  p->Scan("/ignored", 1, 0);
  // Padding is measured against the previous text, not its padded form: 22 characters before and
  // 21 now need one space, although the line was once 27 wide.
  EXPECT_EQ(w.str(), "\rScanning\u2026 1 file, 0 B ");
  w.clear();
  p->Apply(3, 10, "/ignored");
  EXPECT_EQ(w.str(), "\rMoving to quarantine\u2026 3 of 10");
  w.clear();
  // The line now holds 29 characters ("…" is one).
  p->Done();
  // The closing carriage return puts the cursor back at the start of the blanked line.
  EXPECT_EQ(w.str(), "\r" + std::string(29, ' ') + "\r");
  w.clear();
  p->Done();  // nothing left to blank
  EXPECT_EQ(w.str(), "");
}

TEST(Progress, OutsideTextIsMadePrintableOnTheLineButExactInJSON) {
  // Printed raw, the escape sequence would clear the terminal and the newline would break the
  // redraw of a single line.
  const std::string text = "Reading bad\x1b[2Jname\n";
  StringWriter line, js;
  NewProgress(line, false, true)->Status("scan", text);
  EXPECT_EQ(line.str(), "\r" + text::Printable(text));
  EXPECT_EQ(line.str().find('\x1b'), std::string::npos);
  NewProgress(js, true, false)->Status("scan", text);
  // JSON escapes control characters itself, so parsing must give back the original bytes rather
  // than the printable form.
  auto v = json::Parse(js.str());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["text"], text);
}

TEST(Progress, SilentWithNeitherMode) {
  StringWriter w;
  auto p = NewProgress(w, false, false);
  p->Scan("/a", 1, 2);
  p->Apply(1, 2, "/a");
  p->Status("scan", "x");
  p->Done();
  EXPECT_EQ(w.str(), "");
}

TEST(Progress, LinesNeverInterleave) {
  StringWriter w;
  auto p = NewProgress(w, true, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      // t is captured by value because the loop goes on changing it while the threads run; the
      // reporter is shared by reference.
      for (int i = 1; i <= 200; i++) p->Scan("/some/folder/" + std::to_string(t), i, i * 512);
    });
  // The writer may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  size_t lines = 0;
  for (const auto& l : text::Split(w.str(), "\n")) {
    // Each event ends in a newline, so the split leaves an empty piece after the last one.
    if (l.empty()) continue;
    lines++;
    auto v = json::Parse(l);
    ASSERT_TRUE(v) << l;
    EXPECT_EQ((*v)["phase"], "scan");
  }
  // 8 threads times 200 calls. A torn line would fail to parse above, and a lost or merged one
  // would change this count.
  EXPECT_EQ(lines, 1600u);
}

}  // namespace
}  // namespace kirv::output
