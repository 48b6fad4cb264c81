/*
 * Runs `kirv doctor` on a host whose probes the test controls, and checks the report, its closing
 * count line, the JSON form and the --open switch. The fixture replaces the host's functions with
 * ones that read its fields at the time of the call. A test therefore changes a field and then
 * runs the command, and may do so several times in one body. Failed checks are findings and leave
 * the exit code at 0; a failed `open` ends the command with 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/home_fixture.hpp"
#include "doctor/doctor.hpp"

namespace kirv::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Outcome;

// A Mac played by the test: every probe answers from the fields below.
class Doctor : public testing::Home {
 protected:
  // The starting values describe a Mac that passes the checks, so a test states just what is wrong
  // with its own.
  bool fullDiskAccess = true;
  Result<std::string> version = std::string("14.5");
  bool lsof = true;
  uint64_t freeBytes = 100'000'000'000;
  Result<proc::Output> openResult = proc::Output{};
  std::vector<proc::Cmd> opened;

  Doctor() {
    // Without this folder the second check would say that it does not exist yet, and the expected
    // text of AllPassed would not match.
    testkit::MakeDirs(e.StateDir, 0700);
    // `open` is recorded; lsof and ps answer as the home's host does.
    open.host->Run = [this, listings = open.host->Run](const Context& ctx, const proc::Cmd& c) -> Result<proc::Output> {
      // `listings` is a copy of the earlier function, taken before the assignment replaced it.
      // Calling `open.host->Run` here instead would call this lambda again without end.
      if (c.Program != "open") return listings(ctx, c);
      opened.push_back(c);
      return openResult;
    };
    open.host->OpenReadOnly = [this](const std::string& p) -> Status {
      if (fullDiskAccess) return Ok();
      // EPERM is what macOS gives for a protected folder when the terminal lacks Full Disk Access.
      return Fail(Error::Path("open", p, EPERM));
    };
    open.host->Getenv = [getenv = open.host->Getenv](std::string_view name) {
      // The terminal's name is fixed because the advice names the app to turn on; otherwise the
      // text would depend on where the tests run.
      return name == "TERM_PROGRAM" ? std::string("ghostty") : getenv(name);
    };
    open.host->OSVersion = [this]() -> Result<std::string> { return version; };
    open.host->LookPath = [this](std::string_view n) -> Result<std::string> {
      if (lsof) return std::string("/usr/sbin/lsof");
      return Fail(Error::Of(proc::ErrNotFound, n));
    };
    open.host->DiskSpace = [this](const std::string&) -> Result<platform::Space> {
      // The path is ignored: whichever folder is asked about, the same free space comes back.
      return platform::Space{.Total = 1'000'000'000'000, .Available = freeBytes};
    };
  }

  // The state folder's path is not fixed text, so its line breaks cannot be written into the
  // expected output. They are worked out with the same kind of wrapping, four spaces deep.
  std::string wrapped(std::string_view text) {
    StringWriter w;
    EXPECT_TRUE(output::WrapIndent(w, "    ", text));
    return w.str();
  }
};

TEST_F(Doctor, AllPassed) {
  Outcome r = run({"doctor"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\u2713 Full Disk Access\n"
            "    This terminal can read protected folders.\n"
            "\u2713 Kirv state folder\n" +
                wrapped(e.StateDir + " exists and is writable.") +
                "\u2713 Home and state folder on one volume\n"
                "    Quarantine is an instant rename.\n"
                "\u2713 macOS version\n"
                "    macOS 14.5\n"
                "\u2713 lsof\n"
                "    /usr/sbin/lsof\n"
                "\u2713 Free space on the home volume\n"
                "    100.0 GB free\n"
                "\n"
                "All checks passed.\n");
  // Without --open the command must not start `open`, even once.
  EXPECT_TRUE(opened.empty());
}

TEST_F(Doctor, EachFailureShowsItsFix) {
  fullDiskAccess = false;
  version = std::string("12.7.4");
  lsof = false;
  // One byte under 5 GB is printed as "5.0 GB" after rounding, and the check still fails.
  freeBytes = 4'999'999'999;
  Outcome r = run({"doctor"});
  // Four failed checks do not make the command itself fail.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\u2717 Full Disk Access\n"
                               "    The permission belongs to the terminal app (Ghostty), not to kirv. Without\n"
                               "    it Kirv cannot measure Messages, iPhone backups and other protected folders.\n"
                               "    Fix: Open System Settings > Privacy & Security > Full Disk Access, turn on\n"
                               "    Ghostty, then restart it. `kirv doctor --open` opens that pane.\n"));
  EXPECT_THAT(r.out, HasSubstr("\u2717 macOS version\n    macOS 12.7.4\n    Fix: Kirv needs macOS 13 or newer.\n"));
  EXPECT_THAT(r.out, HasSubstr("\u2717 lsof\n"
                               "    lsof was not found on PATH. Kirv uses it to see which files are open.\n"
                               "    Fix: Make sure /usr/sbin is on your PATH.\n"));
  EXPECT_THAT(r.out, HasSubstr("\u2717 Free space on the home volume\n"
                               "    5.0 GB free\n"
                               "    Fix: Free some space: run `kirv clean --plan plan.json` to see what Kirv can\n"
                               "    remove.\n"));
  // The state folder and the one-volume check still pass, so four of the six are counted.
  EXPECT_THAT(r.out, EndsWith("\n4 checks need attention.\n"));
}

TEST_F(Doctor, CountLine) {
  struct Case {
    bool fda;
    bool lsof;
    const char* tail;
  } cases[] = {
      {true, true, "\nAll checks passed.\n"},
      {false, true, "\n1 check needs attention.\n"},
      {false, false, "\n2 checks need attention.\n"},
  };
  // One fixture serves the three runs, since the probes read the fields anew each time. The cases
  // cover none, one and several failures, for the singular and plural wording.
  for (const Case& c : cases) {
    fullDiskAccess = c.fda;
    lsof = c.lsof;
    EXPECT_THAT(run({"doctor"}).out, EndsWith(c.tail));
  }
}

TEST_F(Doctor, JSONListsTheSixChecksAndExitsZero) {
  fullDiskAccess = false;
  version = Fail(Error::New("not macOS"));
  Outcome r = run({"doctor", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json::Value doc = r.doc();
  EXPECT_EQ(doc["command"], "doctor");
  EXPECT_EQ(doc["ok"], true);
  ASSERT_EQ(doc["data"]["checks"].size(), 6u);
  EXPECT_EQ(doc["data"]["checks"][0]["ok"], false);
  EXPECT_TRUE(doc["data"]["checks"][0].contains("fix"));
  // Comparing the whole object also shows that it has no "fix" key: when the version cannot be
  // read there is nothing to advise. The first check, by contrast, has one.
  EXPECT_EQ(
      json::Encode(doc["data"]["checks"][3]),
      R"({"id":"macos_version","title":"macOS version","ok":false,"detail":"Cannot read the macOS version: not macOS"})");
  // A probe that fails becomes the detail of its check, not a warning on stderr.
  EXPECT_EQ(r.err, "");
}

TEST_F(Doctor, OpenRunsAfterTheChecks) {
  Outcome r = run({"doctor", "--open"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The line about System Settings follows the finished report.
  EXPECT_THAT(r.out, EndsWith("All checks passed.\nOpened System Settings.\n"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Program, "open");
}

TEST_F(Doctor, OpenFailurePrintsNoReport) {
  openResult = Fail(Error::New("exit status 1"));
  Outcome r = run({"doctor", "--open"});
  EXPECT_EQ(r.code, 1);
  // The report must not be written until `open` has succeeded, so that stdout holds either the
  // whole result or nothing.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kirv: open System Settings: exit status 1\n");
  Outcome js = run({"doctor", "--open", "--json"});
  EXPECT_EQ(js.code, 1);
  EXPECT_EQ(js.doc()["command"], "doctor");
  EXPECT_EQ(js.doc()["error"]["message"], "open System Settings: exit status 1");
}

TEST_F(Doctor, ArgumentsAreRefusedByTheParser) {
  Outcome r = run({"doctor", "now"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("unknown command \"now\""));
}

TEST_F(Doctor, OutsideTextIsEscapedForPeople) {
  // An escape sequence that sets a terminal's window title, closed by the bell byte. The field
  // changes after the constructor made the usual folder, so this one does not exist.
  e.StateDir = at("st\x1b]0;x\x07");
  Outcome r = run({"doctor"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  json::Value doc = run({"doctor", "--json"}).doc();
  // JSON keeps the raw bytes of the path, where the text output had to escape them.
  EXPECT_EQ(doc["data"]["checks"][1]["detail"], e.StateDir + " does not exist yet; Kirv will create it.");
}

}  // namespace
}  // namespace kirv::cli
