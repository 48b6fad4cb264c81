// The menu on a fake back end, run in a real terminal by the tmux test. It
// says on its normal screen whether the terminal's modes came back as they
// were before the menu, then reads one line the way a prompt would.
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.hpp"
#include "menu/menu.hpp"

namespace {

using namespace kirv;

menu::Backend fakeBackend() {
  menu::Backend b;
  b.Review = [](const Context&) {
    std::puts("Nothing was changed.");
    // stdio may hold the line in its buffer; the flush puts it out before the callback returns and
    // the menu carries on.
    std::fflush(stdout);
    return Status(Ok());
  };
  b.Analyze = b.Review;
  b.Explain = [](const Context&) { return menu::Report{"System Data: 12.0 GB\n", std::nullopt}; };
  b.History = [](const Context&) {
    return menu::Report{"Runs of the last 30 days\n\n  20240105-101500-a1b2  clean  3 items  1.5 MB\n", std::nullopt};
  };
  b.Doctor = [](const Context&) { return menu::Report{"macOS 14.2: ok\n", std::nullopt}; };
  b.Settings = [](const Context&) { return menu::Report{"profile = \"safe\"\n", std::nullopt}; };
  b.Quarantine = []() -> Result<menu::Quarantine> {
    menu::Held h;
    h.ID = "20240105-101500-a1b2";
    h.Bytes = 1'500'000;
    // Seconds become nanoseconds here. The product, about 1.7e18, fits an int64_t, whose limit is
    // about 9.2e18. In UTC the moment falls at 10:15:00, the time of day that the ID carries.
    h.Started = FromUnixNano(int64_t{1'704'449'700} * 1'000'000'000);
    h.ExpiresAfter = h.Started + std::chrono::hours(24 * 7);
    return menu::Quarantine{{h}, "Runs can expire after 7 days."};
  };
  b.Restore = [](const std::string& id) { return menu::Report{"Restored 3 items from run " + id + ".", std::nullopt}; };
  b.Delete = [](const std::vector<std::string>& ids) {
    return menu::Report{"Deleted " + std::to_string(ids.size()) + " runs for good.", std::nullopt};
  };
  b.Tools = []() -> Result<std::vector<menu::Tool>> {
    menu::Tool t;
    t.ID = "trash";
    t.Title = "Trash";
    t.Short = "What the Trash holds.";
    return std::vector<menu::Tool>{t};
  };
  b.Folder = [](const std::string&) -> Result<std::string> { return Fail(Error::New("it does not exist")); };
  b.Apps = [](const Context&) -> Result<std::vector<menu::App>> { return std::vector<menu::App>{}; };
  b.RunTool = [](const Context&, const std::string&, const std::vector<std::string>&, const std::string&) {
    return Status(Ok());
  };
  return b;
}

// Compared field by field because a termios can hold padding bytes, which a memcmp of the whole
// struct would compare too. The line speeds are not compared.
bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

// Exits with 0 when the menu ended well, 1 when it returned an error and 2 when standard input is
// no terminal. Modes that did not come back show in the printed text alone, not in the exit code.
int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  bool color = argc > 1 && std::string(argv[1]) == "--color";
  termios before{};
  if (::tcgetattr(0, &before) != 0) {
    std::puts("not a terminal");
    return 2;
  }
  std::puts("before the menu");
  std::fflush(stdout);

  Context ctx = Context::Background().WithCancel();
  SignalWatch watch(ctx);
  Status st = menu::Run(ctx, fakeBackend(), color);

  termios after{};
  ::tcgetattr(0, &after);
  std::printf("menu ended: %s\n", st ? "ok" : st.error().Message().c_str());
  std::puts(same(before, after) ? "terminal restored" : "terminal NOT restored");
  // A line typed now must echo and end at enter, as at any prompt.
  std::fputs("type a line: ", stdout);
  // The prompt has no newline, so a line-buffered stdout would not show it without this flush.
  std::fflush(stdout);
  char line[256] = {};
  // fgets keeps the newline that ended the line, so the format adds none. At the end of input
  // nothing is printed.
  if (std::fgets(line, sizeof line, stdin)) std::printf("got: %s", line);
  std::fflush(stdout);
  return st ? 0 : 1;
}
