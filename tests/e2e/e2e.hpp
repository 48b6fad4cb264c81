// Runs the built program the way a user or a script does: a temporary HOME
// and KIRV_HOME, no colour, UTC, and only the variables a test sets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testkit/testkit.hpp"

namespace kirv::e2e {

struct Result {
  int code = -1;
  std::string out, err;
};

class Home {
 public:
  // The home folder is rel inside a fresh temporary folder.
  explicit Home(const std::string& rel = "home");
  const std::string& home() const { return home_; }
  const std::string& state() const { return state_; }
  // Extra or replaced variables for every run.
  std::map<std::string, std::string> env;
  // Runs kirv with args; stdin gets input (the null device when empty and
  // no_stdin is set).
  Result Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // The environment of every run ("NAME=value"), for tests that start kirv
  // themselves to control its streams or signal it.
  std::vector<std::string> Environment() const;

  // Puts an executable sh script called name, made of body, in a folder
  // that comes first on PATH in every run (unless a test sets PATH itself).
  // Stands in for the programs kirv asks about the machine.
  void FakeProgram(const std::string& name, const std::string& body);
  // lsof and ps that report no open files and only launchd running, so
  // plans can be made anywhere without the real tools.
  void FakeIdleMac();
  // The folder of the fake programs.
  std::string bin() const { return dir_ / "bin"; }

 private:
  testkit::TempDir dir_;
  std::string home_, state_;
  bool fakes_ = false;
};

// Two caches of two safe rules (zoom.cache, chrome.cache), and lsof and ps
// of an idle machine.
struct CacheHome : Home {
  std::string zoom, chrome;
  explicit CacheHome(const std::string& rel = "home");
  bool cachesInPlace() const;
};

// The JSON document a run printed on standard output; a test failure and a
// null value when it is not JSON.
json::Value Parse(const Result& r);

// Runs kirv clean --yes --json --only RULE, which must succeed, and returns
// the apply result of its document (data.result).
json::Value Clean(const Home& h, const std::string& rule);

}  // namespace kirv::e2e
