// Shared setup of the engine's tests: a home folder in a temporary folder,
// with lsof and ps answered from memory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "apps/apps.hpp"
#include "base/seam.hpp"
#include "engine/engine.hpp"
#include "inuse/inuse.hpp"
#include "optimize/optimize.hpp"
#include "pkgs/pkgs.hpp"
#include "purge/purge.hpp"
#include "testkit/testkit.hpp"

namespace kirv::engine::fixture {

// The official commands of the features that propose them, as the program
// registers them.
inline std::vector<CommandShape> Shapes() {
  std::vector<CommandShape> out;
  for (auto shapes : {pkgs::CommandShapes(), optimize::CommandShapes(), purge::CommandShapes(), apps::CommandShapes()})
    out.insert(out.end(), shapes.begin(), shapes.end());
  return out;
}

// A fake lsof and ps, or neither installed. lsof answers from a function, so
// a test can open a file "during" a run; every call is counted.
struct FakeSystem {
  std::function<std::string(int call)> lsof = [](int) { return std::string("p42\ncEditor\nn/dev/null\n"); };
  std::string ps = "  42 /Applications/Editor.app/Contents/MacOS/Editor\n";
  bool missing = false;
  int lsofCalls = 0;

  std::function<Result<proc::Output>(const Context&, const proc::Cmd&)> fn() {
    return [this](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
      // What the engine starts besides the two listings runs for real.
      if (c.Program != "lsof" && c.Program != "ps") return proc::Run(ctx, c);
      if (missing) return Fail(Error::Newf("exec: \"{}\": executable file not found in $PATH", c.Program));
      proc::Output out;
      out.ExitCode = 0;
      out.StdoutBytes = c.Program == "lsof" ? lsof(++lsofCalls) : ps;
      return out;
    };
  }
};

// The home folder, its environment and the fake listings, and plans made
// for it.
struct HomeFixture {
  testkit::TempDir dir;
  std::string home = dir / "home";
  env::Env env = env::New(home);
  FakeSystem sys;
  // The run's host: the real machine but for lsof and ps.
  std::shared_ptr<env::Host> host = std::make_shared<env::Host>(env::SystemHost());

  HomeFixture() {
    testkit::MakeDirs(home);
    host->Run = sys.fn();
    env.Host = host;
  }
  std::string at(std::string_view rel) const { return home + "/" + std::string(rel); }

  plan::Plan plan(const std::vector<plan::Item>& items) {
    auto p = Plan(Context::Background(), env, "clean", items);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return p ? *p : plan::Plan{};
  }
};

}  // namespace kirv::engine::fixture
