/*
 * Builds the inputs that the journal tests share: parsed times, a plan with one item, events, and
 * the text of journal lines. makeRun writes such text straight into a run folder, so a test can
 * set up a journal that was cut off or damaged. The zone is set during static initialisation,
 * before a test body works with local times.
 */
#include "fixture.hpp"

#include <stdlib.h>
#include <time.h>

#include "base/io.hpp"
#include "base/json.hpp"
#include "base/path.hpp"

namespace kirv::runlog::fixture {

namespace {

// tzset makes the C library take in the new TZ, so it has to follow setenv. POSIX offsets count
// west as positive, so with -2 the time 05:06:07Z is 07:06:07 here.
const bool zoneSet = [] {
  ::setenv("TZ", "EET-2", 1);
  ::tzset();
  return true;
}();

}  // namespace

Time at(std::string_view rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

plan::Plan samplePlan(std::string kind) {
  plan::Plan p;
  p.Kind = std::move(kind);
  p.CreatedAt = at("2026-03-04T05:00:00Z");
  p.Home = "/Users/ann";
  plan::Item it;
  it.ID = "0001";
  it.Source = "xcode.derived-data";
  it.Path = "/Users/ann/Library/Developer/Xcode/DerivedData";
  it.Bytes = 1234;
  it.Risk = rules::kSafe;
  it.Action = rules::kQuarantine;
  it.Selected = true;
  p.Items.push_back(it);
  return p;
}

std::string planText(const plan::Plan& p) {
  StringWriter w;
  EXPECT_TRUE(plan::Write(w, p));
  return w.str();
}

std::string line(const Event& e) { return json::Encode(ToJSON(e)) + "\n"; }

std::string lines(const std::vector<Event>& evs) {
  std::string out;
  for (const auto& e : evs) out += line(e);
  return out;
}

Event ev(EventType type, std::string to, int64_t bytes) {
  Event e;
  e.Time = at("2026-03-04T05:06:07Z");
  e.Type = type;
  e.To = std::move(to);
  e.Bytes = bytes;
  if (!e.To.empty()) e.From = "/Users/ann/" + path::Base(e.To);
  return e;
}

Event startAt(std::string_view rfc3339) {
  Event e;
  e.Time = at(rfc3339);
  e.Type = kStart;
  return e;
}

Event restored(std::string quarantinePath) {
  Event e = ev(kRestoreDone);
  e.From = std::move(quarantinePath);
  // From has to be filled first because Base reads it: "/q/b" gives "/Users/ann/b".
  e.To = "/Users/ann/" + path::Base(e.From);
  return e;
}

RunsTest::RunsTest() : e(env::New(tmp / "home")) {}

std::string RunsTest::makeRun(const std::string& id, std::optional<std::string> journal,
                              std::optional<std::string> plan) {
  std::string dir = path::Join({e.RunsDir(), id});
  testkit::MakeDirs(dir, 0700);
  if (plan) testkit::WriteFile(path::Join({dir, "plan.json"}), *plan, 0600);
  if (journal) testkit::WriteFile(path::Join({dir, "journal.jsonl"}), *journal, 0600);
  return dir;
}

std::string RunsTest::journalOf(const std::string& id) const {
  return testkit::ReadFile(path::Join({e.RunsDir(), id, "journal.jsonl"}));
}

}  // namespace kirv::runlog::fixture
