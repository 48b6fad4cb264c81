// Shared setup of the journal tests: a state folder in a temporary home,
// runs written by hand, and a fixed local zone so that ids and times are
// the same on every machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "env/env.hpp"
#include "plan/plan.hpp"
#include "runlog/runlog.hpp"
#include "testkit/testkit.hpp"

namespace kirv::runlog::fixture {

// Every test binary runs in the zone two hours east of UTC ("EET-2" in
// POSIX form, which needs no zone files).
inline constexpr std::string_view zoneOffset = "+02:00";

Time at(std::string_view rfc3339);

plan::Plan samplePlan(std::string kind = "clean");
std::string planText(const plan::Plan& p);

// One journal line as the journal writes it.
std::string line(const Event& ev);
std::string lines(const std::vector<Event>& evs);

Event ev(EventType type, std::string to = "", int64_t bytes = 0);
Event startAt(std::string_view rfc3339);
Event restored(std::string quarantinePath);

class RunsTest : public ::testing::Test {
 protected:
  RunsTest();

  // Writes a run folder by hand: its plan copy (unless nullopt) and its
  // journal (unless nullopt). Returns the run folder.
  std::string makeRun(const std::string& id, std::optional<std::string> journal,
                      std::optional<std::string> plan = planText(samplePlan()));
  std::string journalOf(const std::string& id) const;

  testkit::TempDir tmp;
  env::Env e;
};

}  // namespace kirv::runlog::fixture
