// A home folder for the settings, whitelist, doctor and summary commands:
// the command line run in-process against it, and the listings of open
// files and running programs that the planning step asks for.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/seam.hpp"
#include "cli/detail.hpp"
#include "cli/runs_fixture.hpp"
#include "inuse/inuse.hpp"
#include "protect/protect.hpp"

namespace kirv::cli::testing {

// lsof and ps answered from memory: nobody holds anything open unless a
// test says so. The home's environment carries this host, which a test may
// fake further.
struct FakeOpen {
  std::string lsof;
  std::string ps = "  1 /sbin/launchd\n";
  std::shared_ptr<env::Host> host = std::make_shared<env::Host>(env::SystemHost());

  FakeOpen() {
    host->Run = [this](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
      // What else a command starts runs for real.
      if (c.Program != "lsof" && c.Program != "ps") return proc::Run(ctx, c);
      proc::Output out;
      out.ExitCode = 0;
      out.StdoutBytes = c.Program == "lsof" ? lsof : ps;
      return out;
    };
  }
  FakeOpen(const FakeOpen&) = delete;
  FakeOpen& operator=(const FakeOpen&) = delete;
};

using testkit::ScopedEnv;

// The Runs home, with fake listings and the protection extras that the
// program's own environment carries.
class Home : public Runs {
 protected:
  Home() {
    e.Host = open.host;
    e.ProtectExtra = protectExtra;
  }

  FakeOpen open;
};

}  // namespace kirv::cli::testing
