// A home folder with runs in its quarantine, and the program's command line
// run in-process against it, for the tests of undo, history and quarantine.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/time.hpp"
#include "cli/detail.hpp"
#include "fsop/fsop.hpp"
#include "plan/plan.hpp"
#include "runlog/runlog.hpp"
#include "testkit/testkit.hpp"

namespace kirv::cli::testing {

struct Outcome {
  int code = -1;
  std::string out, err;

  // The one JSON document on stdout.
  json::Value doc() const {
    auto v = json::Parse(out);
    EXPECT_TRUE(v) << out;
    return v ? *v : json::Value();
  }
};

using testkit::Exists;

inline ino_t inodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

class Runs : public ::testing::Test {
 protected:
  Runs() {
    testkit::MakeDirs(tmp_ / "home", 0755);
    e = env::New(tmp_ / "home");
  }

  std::string at(std::string_view rel) const { return path::Join({e.Home, rel}); }

  // A file in the home folder, its folders made on the way.
  std::string file(std::string_view rel, std::string_view content = "data") {
    std::string p = at(rel);
    testkit::WriteFile(p, content);
    return p;
  }

  // One run of the given kind that moves these paths into quarantine, each
  // with the planned size bytes; ended unless interrupted. Returns its id.
  std::string makeRun(const std::vector<std::string>& paths, int64_t bytes = 1000, bool interrupted = false,
                      std::string kind = "clean") {
    Time now = SystemNow();
    plan::Plan p;
    p.Kind = std::move(kind);
    p.CreatedAt = now;
    p.Home = e.Home;
    auto started = runlog::Start(e, p, now);
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    if (!started) return "";
    runlog::Run& journal = **started;
    int n = 0;
    for (const std::string& path : paths) {
      plan::Item it;
      it.ID = fmt::format("{:04d}", ++n);
      it.Source = "test";
      it.Path = path;
      it.Bytes = bytes;
      it.Risk = rules::kSafe;
      it.Action = rules::kQuarantine;
      it.Selected = true;
      auto ident = plan::IdentityOf(path);
      EXPECT_TRUE(ident) << path;
      if (ident) it.Identity = *ident;
      Status s = fsop::Quarantine(e, journal, it);
      EXPECT_TRUE(s) << path << ": " << (s ? "" : s.error().Message());
    }
    std::string id = journal.ID();
    EXPECT_TRUE(journal.Close(SystemNow(), !interrupted));
    return id;
  }

  std::string runDir(const std::string& id) const { return path::Join({e.RunsDir(), id}); }
  std::string quarantineDir(const std::string& id) const { return path::Join({e.QuarantineDir(), id}); }

  // This home as a run's environment, on e's host, with the tools and the
  // review screen below.
  RunSetup setup() {
    RunSetup s;
    s.LoadEnv = [this]() -> Result<env::Env> { return e; };
    s.Host = e.Host;
    s.Tools = fakeTools;
    s.Review = fakeReview;
    return s;
  }

  // A command line run in-process, set up with setup().
  Outcome run(const Args& args, std::string input = "") { return runWith(setup(), args, std::move(input)); }
  Outcome runWith(const RunSetup& s, const Args& args, std::string input = "") {
    StringReader in(std::move(input));
    StringWriter out, err;
    int code = runArgs(Context::Background(), args, in, out, err, s);
    return {code, out.str(), err.str()};
  }

  // A bare command bound to setup(), for the functions that take one.
  Command& cmd() {
    bindRunSetup(cmd_, setup());
    return cmd_;
  }

  testkit::TempDir tmp_;
  env::Env e;
  // None: the program's own.
  std::function<std::vector<Tool>()> fakeTools;
  ReviewScreen fakeReview;
  Command cmd_;
};

}  // namespace kirv::cli::testing
