// What "System Data" is made of: eleven parts of it (and of the space next
// to it), each measured where the user's rights allow, with what it is and
// the official way to reclaim it; and how the disk's used space splits into
// the home folder, the measured system parts and the rest.
//
// Everything here only reads. Commands are shown, never run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "trends/trends.hpp"

namespace kirv::explain {

// One part of the breakdown.
struct Row {
  std::string ID;
  std::string Title;
  int64_t Bytes = 0;       // -1: not measured; 0: nothing there
  std::string Unmeasured;  // why Bytes is -1
  std::string Explain;
  std::string Action;
  std::vector<std::string> Command;  // shown to the user, never run
  bool NeedsAdmin = false;
};

// How the used space of the disk splits.
struct Reconciliation {
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t HomeBytes = -1;  // -1 without a fresh snapshot
  std::vector<std::string> HomeUnmeasured;
  std::optional<Time> HomeTaken;
  int64_t SystemBytes = 0;
  int64_t SystemUnmeasured = 0;
  int64_t RestBytes = -1;
  std::string Note;
};

json::Value ToJSON(const Row& r);
json::Value ToJSON(const Reconciliation& r);

// The eleven rows, measured at once, always in the same order. A row that
// cannot be measured says why and never fails the breakdown; Err is the
// context's error (none unless it ended, and then no rows when it had
// ended already on entry).
struct Breakdown {
  std::vector<Row> Rows;
  std::optional<Error> Err;
};
Breakdown Explain(const Context& ctx, const env::Env& e);

// The home folder from the newest snapshot when it is under a day old, the
// measured rows outside the home folder, and the rest of total and used.
Reconciliation Reconcile(const std::vector<Row>& rows, int64_t total, int64_t used,
                         const std::optional<trends::Snapshot>& snap, Time now);

}  // namespace kirv::explain
