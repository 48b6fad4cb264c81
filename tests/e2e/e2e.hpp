// Runs the built program the way a user or a script does: a temporary HOME
// and KIRV_HOME, no colour, UTC, and only the variables a test sets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace kirv::e2e {

struct Result {
  int code = -1;
  std::string out, err;
};

class Home {
 public:
  Home();
  const std::string& home() const { return home_; }
  const std::string& state() const { return state_; }
  // Extra or replaced variables for every run.
  std::map<std::string, std::string> env;
  // Runs kirv with args; stdin gets input (the null device when empty and
  // no_stdin is set).
  Result Run(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  testkit::TempDir dir_;
  std::string home_, state_;
};

}  // namespace kirv::e2e
