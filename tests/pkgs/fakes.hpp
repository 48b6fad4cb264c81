// Fake package tools for the package search's tests: small sh scripts in a
// folder of their own that log how they were called and print canned
// answers. The run's host finds programs only in that folder (or at the
// paths a test names), and refuses to start anything outside it, so no real
// tool of this machine is ever reached.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "env/env.hpp"
#include "testkit/testkit.hpp"

namespace kirv::pkgs {

struct FakeTools {
  testkit::TempDir dir;
  std::string home = dir / "home";
  std::string bin = dir / "bin";
  std::string log = dir / "log";
  // Programs found at another path than bin/NAME (a system stub).
  std::map<std::string, std::string> at;
  std::vector<std::string> stubs;
  // Every program the host was asked to start, in order.
  std::shared_ptr<std::vector<std::string>> started = std::make_shared<std::vector<std::string>>();

  FakeTools() {
    testkit::MakeDirs(home);
    testkit::MakeDirs(bin);
    testkit::WriteFile(log, "");
  }

  // A script that appends "NAME ARGS..." to the log, then runs body.
  void Add(const std::string& name, const std::string& body) {
    testkit::WriteFile(bin + "/" + name,
                       "#!/bin/sh\nprintf '%s' '" + name + "' >> '" + log +
                           "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log + "'; done\necho >> '" + log +
                           "'\n" + body + "\n",
                       0755);
  }
  std::string Log() const { return testkit::ReadFile(log); }

  env::Env Env() const {
    env::Env e = env::New(home);
    auto h = std::make_shared<env::Host>(env::SystemHost());
    h->LookPath = [bin = bin, at = at](std::string_view name) -> Result<std::string> {
      if (auto it = at.find(std::string(name)); it != at.end()) return it->second;
      auto found = proc::LookPath(bin + "/" + std::string(name));
      if (!found) return Fail(Error(proc::ErrNotFound));
      return found;
    };
    h->Run = [bin = bin, started = started](const Context& ctx, const proc::Cmd& cmd) -> Result<proc::Output> {
      started->push_back(cmd.Program);
      if (!cmd.Program.starts_with(bin + "/")) return Fail(Error::New("the test host starts only fakes"));
      return proc::Run(ctx, cmd);
    };
    h->ToolStubs = stubs;
    e.Host = std::move(h);
    return e;
  }
};

}  // namespace kirv::pkgs
