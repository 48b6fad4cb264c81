// Internals shared by the journal and the history code of the module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "env/env.hpp"
#include "runlog/runlog.hpp"

namespace kirv::runlog::detail {

inline constexpr std::string_view planFile = "plan.json";
inline constexpr std::string_view journalFile = "journal.jsonl";

// The folder of run id under the state folder's runs folder.
std::string runDir(const env::Env& e, std::string_view id);

// The kind of the plan copy in a run folder. A failure to open it comes back
// unchanged (so a missing copy tests as "does not exist"); a copy the plan
// reader refuses is "DIR: cause".
Result<std::string> readKind(const std::string& dir);

// Reads the journal of run id into *out. On a failure *out keeps the events
// of the lines before the one that failed. With unread, a line that cannot
// be read is added there and the reading goes on.
Status readEvents(const env::Env& e, const std::string& id, std::vector<Event>* out,
                  std::vector<Error>* unread = nullptr);

// One journal line: the event as compact JSON and a newline.
std::string encodeLine(const Event& e);

// The start time written in a run id, read in the local zone.
Result<Time> idTime(std::string_view id);

}  // namespace kirv::runlog::detail
