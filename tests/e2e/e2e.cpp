/*
 * Starts the built kirv program as a child process in a temporary home and hands back its exit
 * code and both output streams. The environment is put together anew for each run from fixed
 * values with the test's own laid over them. Fake programs take effect through PATH, so they have
 * to be written before the run that needs them. The cache fixture and the JSON helpers all build
 * on this one way of running.
 */
#include "e2e/e2e.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.hpp"

namespace kirv::e2e {

Home::Home(const std::string& rel) : home_(dir_ / rel), state_(dir_ / rel + "/.kirv") {
  testkit::MakeDirs(home_, 0755);
}

std::vector<std::string> Home::Environment() const {
  std::map<std::string, std::string> vars = {
      {"HOME", home_},     {"KIRV_HOME", state_},
      {"NO_COLOR", "1"},   {"TZ", "UTC"},
      {"LANG", "C"},       {"PATH", (fakes_ ? bin() + ":" : std::string()) + "/usr/local/bin:/usr/bin:/bin"},
      {"KIRV_NO_TUI", "1"}};
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  // A variable set to an empty string is left out altogether, so env["TZ"] = "" removes the
  // default instead of passing an empty value.
  for (const auto& [k, v] : vars)
    if (!v.empty()) out.push_back(k + "=" + v);
  return out;
}

Result Home::Run(const std::vector<std::string>& args, const std::string& input) const {
  proc::Cmd cmd;
  cmd.Program = KIRV_BINARY;
  cmd.Args = args;
  cmd.Env = Environment();
  cmd.Dir = home_;
  cmd.Input = input;
  Result r;
  auto got = proc::Run(Context::Background().WithTimeout(std::chrono::seconds(60)), cmd);
  // A failed run can still carry output inside its error, and that is used when present. Without
  // it the code stays at -1 and err holds the error message.
  const proc::Output* out = got ? &*got : proc::OutputOf(got.error());
  if (!out) {
    r.err = got.error().Message();
    return r;
  }
  r.code = out->ExitCode;
  r.out = out->StdoutBytes;
  r.err = out->StderrBytes;
  return r;
}

void Home::FakeProgram(const std::string& name, const std::string& body) {
  testkit::WriteFile(bin() + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  fakes_ = true;
}

void Home::FakeIdleMac() {
  // No output stands for no open files.
  FakeProgram("lsof", "exit 0");
  FakeProgram("ps", "echo '    1 /sbin/launchd'");
}

CacheHome::CacheHome(const std::string& rel) : Home(rel) {
  FakeIdleMac();
  zoom = home() + "/Library/Caches/us.zoom.xos";
  chrome = home() + "/Library/Caches/Google/Chrome/Default/Cache";
  testkit::WriteFile(zoom + "/blob", std::string(50000, 'z'));
  testkit::WriteFile(chrome + "/data_1", std::string(150000, 'c'));
}

bool CacheHome::cachesInPlace() const {
  return std::filesystem::exists(zoom + "/blob") && std::filesystem::exists(chrome + "/data_1");
}

json::Value Parse(const Result& r) {
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v) << r.out << r.err;
  return v ? *v : json::Value();
}

json::Value Clean(const Home& h, const std::string& rule) {
  Result r = h.Run({"clean", "--yes", "--json", "--only", rule});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  return Parse(r)["data"]["result"];
}

}  // namespace kirv::e2e
