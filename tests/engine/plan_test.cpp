/*
 * Feeds hand-made candidates to Plan() and checks which become numbered items and which are
 * skipped, and why. The fixture supplies a temporary home and canned lsof and ps listings, so a
 * test sets up files, links, the whitelist and the fake listing first and plans afterwards. item()
 * builds the candidates and skips() flattens refusals into strings, so one comparison checks
 * reason, detail and order together. The last test calls the path helpers directly, without a
 * fixture.
 */
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/seam.hpp"
#include "engine/detail.hpp"
#include "engine/engine.hpp"
#include "engine/fixture.hpp"
#include "testkit/testkit.hpp"

namespace kirv::engine {
namespace {

// The defaults give a candidate that is selected once planned, so a test spells out risk or action
// only where they matter.
plan::Item item(std::string source, std::string path, std::string risk = "safe", std::string action = "quarantine") {
  plan::Item it;
  it.Source = std::move(source);
  it.Path = std::move(path);
  it.Risk = rules::Risk::Parse(risk);
  it.Action = rules::Action::Parse(action);
  // Planning has to replace this: the tests expect 0001 and up, so an ID carried over from the
  // input would show.
  it.ID = "ignored";
  return it;
}

struct Fixture : fixture::HomeFixture {
  Fixture() {
    // The base constructor has already handed this host to env through a shared pointer, so
    // setting the clock here still reaches Plan(). A fixed time lets CreatedAt be compared
    // exactly.
    host->Now = [] { return FromUnixNano(1'800'000'000'000'000'000); };
  }
};

std::vector<std::string> skips(const plan::Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Skipped) out.push_back(std::string(s.Reason.Text()) + " " + s.Detail);
  return out;
}

TEST(Planning, StateFolderIsNeverACandidate) {
  Fixture f;
  // Three ways to touch the state folder: a folder that contains it, the same name in other letter
  // case, and a path inside it. None of them has to exist to be refused.
  plan::Plan p = f.plan({item("r", f.home), item("r", f.at(".KIRV/runs")), item("r", f.at(".kirv/quarantine/x"))});
  EXPECT_TRUE(p.Items.empty());
  EXPECT_EQ(skips(p), (std::vector<std::string>{"protected protected:kirv-state", "protected protected:kirv-state",
                                                "protected protected:kirv-state"}));
  EXPECT_EQ(p.Kind, "clean");
  EXPECT_EQ(p.Home, f.home);
  EXPECT_EQ(p.CreatedAt, FromUnixNano(1'800'000'000'000'000'000));
}

TEST(Planning, GatesInOrder) {
  Fixture f;
  testkit::WriteFile(f.at("Library/Caches/busy/file"), "x");
  testkit::WriteFile(f.at("Library/Caches/recent/file"), "x");
  // In lsof's field output each line starts with a letter: p for the process, c for its command, f
  // for the descriptor, n for the name. One open file inside busy is enough to refuse the whole
  // folder.
  f.sys.lsof = [&](int) { return "p77\ncSlack\nf12\nn" + f.at("Library/Caches/busy/file") + "\n"; };
  ASSERT_TRUE(protect::AddWhitelist(f.env, "~/Library/Caches/mine"));
  plan::Item running = item("slack.cache", f.at("Library/Caches/app"));
  // The fixture's ps listing contains Editor, so this condition holds although the candidate
  // itself is not open anywhere.
  running.ProtectIf = {rules::Condition{"Editor", ""}};
  plan::Item recent = item("r", f.at("Library/Caches/recent"));
  // The file's time comes from the real clock while the fixture's clock stands still, so the
  // window has to be wide enough to span both.
  recent.ProtectIf = {rules::Condition{"", "1000w"}};
  // Each candidate trips a different gate. The byte 0xff cannot occur in UTF-8, which makes the
  // last name invalid without creating a file.
  plan::Plan p = f.plan({item("r", f.at("Library/Keychains")), item("r", f.at("Library/Caches/mine/x")),
                         item("r", f.at("Library/Caches/busy")), running, recent, item("r", f.at("bad\xff name"))});
  EXPECT_TRUE(p.Items.empty());
  // Skips come in byte order of their paths, not in input order: Library/Caches before
  // Library/Keychains, and capital L before the small b of the invalid name. The whitelist detail
  // repeats the entry as it was added, with its tilde.
  EXPECT_EQ(skips(p), (std::vector<std::string>{
                          "in_use Editor is running",
                          "in_use open in Slack (pid 77)",
                          "whitelisted whitelisted:~/Library/Caches/mine",
                          "in_use changed within 1000w",
                          "protected protected:keys",
                          "invalid_name the name is not valid UTF-8, so Kirv cannot record it safely",
                      }));
  EXPECT_EQ(p.Skipped[1].Source, "r");
  EXPECT_EQ(p.Skipped[1].Path, f.at("Library/Caches/busy"));
}

TEST(Planning, DuplicatesNumbersAndSelection) {
  Fixture f;
  // The nested path comes before its parent on purpose. Since paths are sorted first,
  // Projects/cache is kept before Projects/cache/x is looked at, and the parent covers it whatever
  // the input order.
  plan::Plan p = f.plan({
      item("b.rule", f.at("Projects/cache/x")),
      item("a.rule", f.at("Projects/cache")),
      item("c.rule", f.at("Projects/cache")),
      item("pip", f.at("Library/Pip"), "moderate", "official_command"),
      item("pip.inner", f.at("Library/Pip/cache"), "risky"),
      item("odd", f.at("Odd"), "unknown"),
  });
  ASSERT_EQ(p.Items.size(), 4u);
  EXPECT_EQ(p.Items[0].ID, "0001");
  EXPECT_EQ(p.Items[0].Source, "pip");
  // Safe and moderate items start selected; risky ones and those of unknown risk are planned but
  // left for the user to choose.
  EXPECT_TRUE(p.Items[0].Selected);
  EXPECT_EQ(p.Items[1].ID, "0002");
  EXPECT_EQ(p.Items[1].Source, "pip.inner");  // an official command covers nothing
  EXPECT_FALSE(p.Items[1].Selected);
  EXPECT_EQ(p.Items[2].Source, "odd");
  EXPECT_FALSE(p.Items[2].Selected);
  EXPECT_EQ(p.Items[3].ID, "0004");
  EXPECT_EQ(p.Items[3].Source, "a.rule");
  EXPECT_TRUE(p.Items[3].Selected);
  // The detail names the final number of the covering item, so numbers and skips have to agree.
  EXPECT_EQ(skips(p), (std::vector<std::string>{"duplicate covered by item 0004 (" + f.at("Projects/cache") + ")",
                                                "duplicate covered by item 0004 (" + f.at("Projects/cache") + ")"}));
  EXPECT_EQ(p.Skipped[0].Source, "c.rule");
  EXPECT_EQ(p.Skipped[1].Path, f.at("Projects/cache/x"));
}

TEST(Planning, InsideARefusedFolderIsJudgedByItself) {
  Fixture f;
  ASSERT_TRUE(protect::AddWhitelist(f.env, "~/Projects/keep"));
  // Only an item that is kept covers what lies below it. Projects is refused because it contains
  // the whitelisted folder, so Projects/other must not be dropped as its duplicate.
  plan::Plan p = f.plan({item("r", f.at("Projects")), item("r", f.at("Projects/other"))});
  // The whitelist blocks the folder above a whitelisted path too.
  ASSERT_EQ(p.Items.size(), 1u);
  EXPECT_EQ(p.Items[0].Path, f.at("Projects/other"));
}

// Items that share a folder reached through a link are each judged in the
// folder as it resolves, the first that resolves it and the ones after:
// protections and open files name real paths. A folder that cannot be
// found is judged as written.
TEST(Planning, ItemsOfALinkedFolderAreJudgedWhereItLeads) {
  Fixture f;
  testkit::MakeDirs(f.at("Library/Keychains"));
  testkit::WriteFile(f.at("Library/Caches/busy/file"), "x");
  // Idle sits beside the open file and must still be planned: an open file blocks itself and the
  // folders above it, not its neighbours.
  testkit::WriteFile(f.at("Library/Caches/busy/idle"), "x");
  ASSERT_EQ(::symlink(f.at("Library/Keychains").c_str(), f.at("Keys").c_str()), 0);
  ASSERT_EQ(::symlink(f.at("Library/Caches/busy").c_str(), f.at("Busy").c_str()), 0);
  ASSERT_EQ(::symlink(f.at("nowhere").c_str(), f.at("Dangling").c_str()), 0);
  f.sys.lsof = [&](int) { return "p77\ncSlack\nf12\nn" + f.at("Library/Caches/busy/file") + "\n"; };
  // Keys/a and Keys/b do not exist, so the verdict has to come from resolving the folder, not the
  // last name.
  plan::Plan p = f.plan({item("r", f.at("Keys/a")), item("r", f.at("Keys/b")), item("r", f.at("Busy/file")),
                         item("r", f.at("Busy/idle")), item("r", f.at("Dangling/x")), item("r", f.at("Gone/x"))});
  struct Case {
    std::string path;
    std::string skip;  // empty: planned
  };
  // Paths are looked up as the candidates gave them: resolving a link serves the verdict and does
  // not rewrite the path in the plan.
  for (const Case& c : std::vector<Case>{{f.at("Keys/a"), "protected protected:keys"},
                                         {f.at("Keys/b"), "protected protected:keys"},
                                         {f.at("Busy/file"), "in_use open in Slack (pid 77)"},
                                         {f.at("Busy/idle"), ""},
                                         {f.at("Dangling/x"), ""},
                                         {f.at("Gone/x"), ""}}) {
    SCOPED_TRACE(c.path);
    auto planned =
        std::find_if(p.Items.begin(), p.Items.end(), [&](const plan::Item& it) { return it.Path == c.path; });
    auto skipped =
        std::find_if(p.Skipped.begin(), p.Skipped.end(), [&](const plan::Skip& s) { return s.Path == c.path; });
    if (c.skip.empty()) {
      EXPECT_NE(planned, p.Items.end());
    } else {
      ASSERT_NE(skipped, p.Skipped.end());
      EXPECT_EQ(std::string(skipped->Reason.Text()) + " " + skipped->Detail, c.skip);
    }
  }
}

TEST(Planning, EmptyAndFailures) {
  Fixture f;
  plan::Plan p = f.plan({});
  EXPECT_TRUE(p.Items.empty());
  EXPECT_TRUE(p.Skipped.empty());
  // With nothing to check, lsof is neither run nor needed.
  EXPECT_EQ(f.sys.lsofCalls, 0);
  // The fake reads this flag at each call, so setting it now affects the host already in use.
  f.sys.missing = true;
  ASSERT_TRUE(Plan(Context::Background(), f.env, "clean", {}));
  // This overload takes a listing requested beforehand. Its failure must not matter either while
  // there is nothing to check.
  inuse::Pending unused(Context::Background(), f.env.Sys());
  ASSERT_TRUE(Plan(Context::Background(), f.env, "clean", {}, unused));
  // With a candidate, a missing lsof is the error.
  auto failed = Plan(Context::Background(), f.env, "clean", {item("r", f.at("Library/Caches/app"))});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "lsof: exec: \"lsof\": executable file not found in $PATH");
  inuse::Pending started(Context::Background(), f.env.Sys());
  failed = Plan(Context::Background(), f.env, "clean", {item("r", f.at("Library/Caches/app"))}, started);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "lsof: exec: \"lsof\": executable file not found in $PATH");
  // Cancellation is reported even for an empty list, where a missing lsof is not.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_TRUE(Plan(done, f.env, "clean", {}).error().Is(ErrCanceled));
}

TEST(Planning, ManyItemsKeepPathOrder) {
  Fixture f;
  std::vector<plan::Item> items;
  // Items go in backwards, from c/9 down to c/0, so the expected order can only come from sorting.
  for (int i = 9; i >= 0; --i) items.push_back(item("r", f.at("c/" + std::to_string(i))));
  for (const char* p : {"a", "b", "d"}) items.push_back(item("r", f.at(std::string(".kirv/") + p)));
  plan::Plan p = f.plan(items);
  ASSERT_EQ(p.Items.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Refused paths use up no numbers: .kirv/a sorts before c/0, yet c/0 is 0001 and c/9 is 0010.
    EXPECT_EQ(p.Items[i].ID, fmt::format("{:04d}", i + 1));
    EXPECT_EQ(p.Items[i].Path, f.at("c/" + std::to_string(i)));
  }
  ASSERT_EQ(p.Skipped.size(), 3u);
  EXPECT_EQ(p.Skipped[2].Path, f.at(".kirv/d"));
}

TEST(Planning, OverlapsAndCovers) {
  // The check works in both directions, ignores letter case and a trailing slash, and compares
  // whole names, so .kirvx is no match for .kirv.
  EXPECT_TRUE(overlapsState("/Users/ann/.kirv", "/Users/ann"));
  EXPECT_TRUE(overlapsState("/Users/ann/.kirv/", "/users/ann/.KIRV/runs/x"));
  EXPECT_FALSE(overlapsState("/Users/ann/.kirv", "/Users/ann/.kirvx"));
  EXPECT_TRUE(overlapsState("/Users/ann/.kirv", "/"));
  // Maps a kept path to its item number. A path is covered by itself or by a folder at any height
  // above it; a shared prefix such as /a/bc is not enough, and a kept path does not cover its
  // parent.
  std::map<std::string, std::string> kept{{"/a/b", "0001"}};
  EXPECT_EQ(coveredBy(kept, "/a/b/c/d")->id, "0001");
  EXPECT_EQ(coveredBy(kept, "/a/b")->path, "/a/b");
  EXPECT_FALSE(coveredBy(kept, "/a/bc"));
  EXPECT_FALSE(coveredBy(kept, "/a"));
}

}  // namespace
}  // namespace kirv::engine
