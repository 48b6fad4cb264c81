/*
 * Runs Scan over small home folders built on disk and checks which paths become items, in what
 * order and with which fields. Most tests go through a fixture that owns the temporary home and
 * its environment and flattens the result to "rule path" strings, so one comparison covers order,
 * duplicates and absence. Others look at whole items, error messages, cancellation, the macOS
 * version gate and the progress events. Two helpers behind Scan are also called directly, for
 * exclude cases that a list of items would not show by itself.
 */
#include "scan/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "scan/detail.hpp"
#include "testkit/testkit.hpp"

namespace kirv::scan {
namespace {

using testkit::MakeDirs;
using testkit::WriteFile;

// Fills in a complete rule, so a test states only what it varies. MinMacOS stays unset, which
// keeps the macOS version out of the tests that do not ask for it.
rules::Rule rule(std::string id, std::vector<std::string> paths, std::vector<std::string> exclude = {}) {
  rules::Rule r;
  r.ID = std::move(id);
  r.Category = "dev";
  r.Paths = std::move(paths);
  r.Exclude = std::move(exclude);
  r.Risk = rules::kSafe;
  r.Regenerates = true;
  // The Japanese text is present but empty on purpose: the fallback to English must treat it like
  // a missing one.
  r.Explain = {{"en", "English text"}, {"de", "Deutscher Text"}, {"ja", ""}};
  r.Action = rules::kQuarantine;
  r.ProtectIf = {rules::Condition{"Xcode", ""}};
  r.Fixture = "x";
  return r;
}

// Members are initialised in the order written: home needs dir, and env needs home. The home
// folder itself is made last, in the constructor body.
struct Fixture {
  testkit::TempDir dir;
  std::string home = dir / "home";
  env::Env env = env::New(home);
  Fixture() { MakeDirs(home); }
  std::string at(std::string_view rel) const { return home + "/" + std::string(rel); }

  // Cuts the home and its slash off each path, so "<home>/Library/x" from rule r becomes "r
  // Library/x". A failed scan is recorded as a test failure and gives an empty list, so a test
  // that expects no items cannot pass because of an error.
  std::vector<std::string> paths(const std::vector<rules::Rule>& rs) {
    auto items = Scan(Context::Background(), env, rs);
    EXPECT_TRUE(items) << (items ? "" : items.error().Message());
    std::vector<std::string> out;
    if (items)
      for (const auto& it : *items) out.push_back(it.Source + " " + it.Path.substr(home.size() + 1));
    return out;
  }
};

TEST(Scan, ItemsCarryTheRule) {
  Fixture f;
  WriteFile(f.at("Library/Caches/a/blob"), std::string(10000, 'x'));
  f.env.Lang = "de";
  auto items = Scan(Context::Background(), f.env, {rule("a.cache", {"~/Library/Caches/a"})});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const plan::Item& it = (*items)[0];
  // Scan leaves the ID empty and selects nothing, even for a rule whose risk is safe.
  EXPECT_EQ(it.ID, "");
  EXPECT_EQ(it.Source, "a.cache");
  EXPECT_EQ(it.Path, f.at("Library/Caches/a"));
  // A plain sum of file lengths would be exactly 10000 and fail here.
  EXPECT_GT(it.Bytes, 10000);
  EXPECT_EQ(it.Risk.Text(), "safe");
  EXPECT_TRUE(it.Regenerates);
  EXPECT_EQ(it.Explain, "Deutscher Text");
  EXPECT_EQ(it.ProtectIf.size(), 1u);
  EXPECT_FALSE(it.Selected);
  // 0170000 masks the file type out of the mode, and 040000 is a folder.
  EXPECT_EQ(it.Identity.Mode & 0170000, 040000u);
  f.env.Lang = "ja";  // an empty text falls back to English
  EXPECT_EQ((*Scan(Context::Background(), f.env, {rule("a.cache", {"~/Library/Caches/a"})}))[0].Explain,
            "English text");
}

TEST(Scan, ExpansionRules) {
  Fixture f;
  // Unlike in a shell, a star also matches names that begin with a dot.
  WriteFile(f.at("Library/Caches/.hidden/x"), "data");
  WriteFile(f.at("Library/Caches/b/x"), "data");
  WriteFile(f.at("Library/Logs/app/deep/x.log"), "log");
  WriteFile(f.at("Library/Logs/top.log"), "log");
  WriteFile(f.at("empty/zero"), "");
  ASSERT_EQ(::symlink("/nonexistent/target", f.at("empty/dangling").c_str()), 0);
  // Items follow the order of the rules, then of the patterns, and names within one pattern are
  // sorted. In the duplicate case below, r.one therefore lists b before .hidden, because its first
  // pattern names b.
  EXPECT_EQ(f.paths({rule("r.star", {"~/Library/Caches/*"})}),
            (std::vector<std::string>{"r.star Library/Caches/.hidden", "r.star Library/Caches/b"}));
  // A final ** is the entries directly inside, each measured whole.
  EXPECT_EQ(f.paths({rule("r.logs", {"~/Library/Logs/**"})}),
            (std::vector<std::string>{"r.logs Library/Logs/app", "r.logs Library/Logs/top.log"}));
  // A zero-byte file is no item; a dangling link is one.
  EXPECT_EQ(f.paths({rule("r.empty", {"~/empty/*"})}), (std::vector<std::string>{"r.empty empty/dangling"}));
  // The same path twice in one rule is listed once; in two rules twice.
  EXPECT_EQ(
      f.paths({rule("r.one", {"~/Library/Caches/b", "~/Library/Caches/*"}), rule("r.two", {"~/Library/Caches/b"})}),
      (std::vector<std::string>{"r.one Library/Caches/b", "r.one Library/Caches/.hidden", "r.two Library/Caches/b"}));
}

TEST(Scan, LinksAreNeverFollowed) {
  Fixture f;
  // The documents lie outside the home, so a scan could reach them only through a link.
  WriteFile(f.dir / "documents/thesis/chapter1.txt", "precious");
  MakeDirs(f.at("Library"));
  // A linked folder in the middle of a pattern must not carry a rule into
  // the user's documents.
  ASSERT_EQ(::symlink((f.dir / "documents").c_str(), f.at("Library/Caches").c_str()), 0);
  EXPECT_TRUE(f.paths({rule("r.star", {"~/Library/Caches/*"})}).empty());
  // A final ** on a linked folder yields nothing.
  ASSERT_EQ(::symlink((f.dir / "documents").c_str(), f.at("Library/Logs").c_str()), 0);
  EXPECT_TRUE(f.paths({rule("r.logs", {"~/Library/Logs/**"})}).empty());
  // The link itself, named by the last segment, is an item measured as a link.
  auto items = Scan(Context::Background(), f.env, {rule("r.link", {"~/Library/Caches"})});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // 0120000 is the type of a symlink; had the link been followed, the type would be 040000, a
  // folder.
  EXPECT_EQ((*items)[0].Identity.Mode & 0170000, 0120000u);
  EXPECT_LT((*items)[0].Bytes, 4096);
}

TEST(Scan, HomeNamesAreLiteral) {
  testkit::TempDir dir;
  WriteFile(dir / "h*/Library/Caches/a/x", "own");
  // Read as a pattern, the home "h*" would match this sibling as well and yield a second item.
  WriteFile(dir / "hello/Library/Caches/b/x", "sibling");
  env::Env e = env::New(dir / "h*");
  // The exclude matches nothing. It is there so that a home with a star in its name also goes
  // through the exclude code.
  auto items = Scan(Context::Background(), e, {rule("r", {"~/Library/Caches/*"}, {"~/Library/Caches/zz"})});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Path, dir / "h*/Library/Caches/a");
  // A home given with doubled or trailing slashes still finds its items.
  env::Env untidy = env::New(dir.path() + "//h*/");
  auto again = Scan(Context::Background(), untidy, {rule("r", {"~/Library/Caches/*"})});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  // The path comes back in its tidy form, without the doubled slash the home was given with.
  EXPECT_EQ((*again)[0].Path, dir / "h*/Library/Caches/a");
}

TEST(Scan, Excludes) {
  Fixture f;
  // No exclude below names the folder skip, so it is listed like any other as long as only keep is
  // excluded.
  for (const char* p : {"Library/Caches/keep/x", "Library/Caches/go/x", "Library/Other/x", "Library/Caches/skip/in/x"})
    WriteFile(f.at(p), "data");
  EXPECT_EQ(f.paths({rule("r", {"~/Library/Caches/*"}, {"~/Library/Caches/keep"})}),
            (std::vector<std::string>{"r Library/Caches/go", "r Library/Caches/skip"}));
  // A match that contains the excluded folder is left out too.
  EXPECT_EQ(f.paths({rule("r", {"~/Library/*"}, {"~/Library/Caches/keep"})}),
            (std::vector<std::string>{"r Library/Other"}));
  // "/**" covers the entries directly inside, and the folder itself.
  EXPECT_EQ(f.paths({rule("r", {"~/Library/Caches/*", "~/Library/Other"}, {"~/Library/Caches/**"})}),
            (std::vector<std::string>{"r Library/Other"}));
  // The question is whether the exclude lies below the given path. Library contains Caches/keep,
  // so yes; keep/inner lies below the exclude, which is the other way round, so no.
  EXPECT_EQ(pointsInside(f.home, "~/Library/Caches/keep", f.at("Library")), true);
  EXPECT_EQ(pointsInside(f.home, "~/Library/Caches/keep", f.at("Library/Caches/keep/inner")), false);
  // The path ends at x, one segment before the broken part, yet the error must still appear: a
  // pattern is checked whole, not just as far as it matches.
  auto bad = excluded(f.home, f.at("x"), {"~/x/[a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exclude \"~/x/[a\": syntax error in pattern");
}

TEST(Scan, Failures) {
  Fixture f;
  struct Case {
    rules::Rule r;
    const char* want;
  } cases[] = {
      {rule("trash", {"~/.Trash/*"}), "rule trash: the id is reserved for a dedicated command"},
      {rule("purge:x", {"~/a/b"}), "rule purge:x: the id is reserved for a dedicated command"},
      {rule("r.bad", {"~/a/[b"}), "rule r.bad: path \"~/a/[b\": syntax error in pattern"},
  };
  // Each rule is scanned alone in an empty home, so the error comes from the rule itself and needs
  // no matching file.
  for (auto& c : cases) {
    auto got = Scan(Context::Background(), f.env, {c.r});
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Cancelled before the scan starts. The result must be an error even though nothing would match,
  // or a caller could take it for an empty but complete list.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  auto cancelled = Scan(done, f.env, {rule("r", {"~/x/y"})});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));
}

TEST(Scan, MinimumMacOSVersion) {
  Fixture f;
  WriteFile(f.at("Library/Caches/a/x"), "data");
  auto with = [](std::string min) {
    rules::Rule r = rule("r", {"~/Library/Caches/a"});
    r.MinMacOS = std::move(min);
    return r;
  };
  // A rule that needs a newer system gives no items and no error: 14.6.1 is below 14.7 and 15, but
  // meets 14.6.
  struct Case {
    std::string running, minimum;
    int items;
  } cases[] = {{"14.6.1", "15", 0}, {"14.6.1", "14.6", 1}, {"14.6", "14.6", 1},
               {"14.5", "14.6", 0}, {"14.6.1", "14.7", 0}, {"15.0", "14", 1}};
  auto host = std::make_shared<env::Host>(env::SystemHost());
  // The environment shares this host, so each OSVersion put in below is seen by the next scan
  // without building the environment again.
  f.env.Host = host;
  for (const auto& c : cases) {
    int reads = 0;
    host->OSVersion = [&]() -> Result<std::string> {
      ++reads;
      return c.running;
    };
    // Two rules with a minimum show that the version is read once per scan, not once per rule.
    auto items = Scan(Context::Background(), f.env, {with(c.minimum), with(c.minimum)});
    ASSERT_TRUE(items) << items.error().Message();
    EXPECT_EQ(static_cast<int>(items->size()), 2 * c.items) << c.running << " " << c.minimum;
    EXPECT_EQ(reads, 1);
  }
  // Three parts were accepted above, four are not. This version stays in place for the scan
  // without a minimum, which succeeds only because it never asks.
  host->OSVersion = []() -> Result<std::string> { return "14.6.1.2"; };
  auto bad = Scan(Context::Background(), f.env, {with("14")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rule r: bad macOS version \"14.6.1.2\"");
  // Without a minimum the version is never read.
  EXPECT_TRUE(Scan(Context::Background(), f.env, {rule("r", {"~/Library/Caches/a"})}));
  // A version that cannot be read fails the whole scan; the rule is not quietly skipped.
  host->OSVersion = []() -> Result<std::string> { return Fail(Error::New("not macOS")); };
  EXPECT_EQ(Scan(Context::Background(), f.env, {with("14")}).error().Message(), "read macOS version: not macOS");
}

TEST(Scan, ProgressTotals) {
  Fixture f;
  std::vector<walk::Event> events;
  auto none = Scan(Context::Background(), f.env, {rule("r", {"~/nothing/here"})},
                   [&](const walk::Event& e) { events.push_back(e); });
  ASSERT_TRUE(none);
  // Even a scan that matches nothing sends one closing event, with an empty path and zero totals.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Path, "");
  EXPECT_EQ(events[0].Files + events[0].Bytes + events[0].Errors, 0);

  WriteFile(f.at("a/1/x"), std::string(5000, 'a'));
  WriteFile(f.at("a/2/y"), std::string(5000, 'b'));
  events.clear();
  auto items =
      Scan(Context::Background(), f.env, {rule("r", {"~/a/*"})}, [&](const walk::Event& e) { events.push_back(e); });
  ASSERT_TRUE(items);
  // How many events come before the closing one is left open, so only the last is examined, and
  // back() needs a list that is not empty.
  ASSERT_FALSE(events.empty());
  const walk::Event& last = events.back();
  EXPECT_EQ(last.Path, "");
  // Only the two files count, not the folders a/1 and a/2 that hold them. The bytes must equal the
  // sum over the items, so the progress display and the plan agree.
  EXPECT_EQ(last.Files, 2);
  EXPECT_EQ(last.Bytes, (*items)[0].Bytes + (*items)[1].Bytes);
}

}  // namespace
}  // namespace kirv::scan
