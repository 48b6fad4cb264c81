/*
 * Exercises the doctor's checks one by one, comparing pass flag, detail and fix text with exact
 * strings. Each test builds an environment around a home folder, swaps in lambdas for the few host
 * functions that decide the outcome, and leaves the rest of the host real. The fakes capture test
 * locals or a fixture by reference, so those must outlive every call made through the environment.
 * Tests of folders, volumes and free space also use real temporary folders, while table tests
 * build a new environment for each row.
 */
#include "doctor/doctor.hpp"

#include <cerrno>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/path.hpp"
#include "doctor/detail.hpp"
#include "platform/platform.hpp"
#include "testkit/testkit.hpp"

namespace kirv::doctor {
namespace {

env::Env envAt(const std::string& home) { return env::New(home); }

// An environment whose host is the real machine but for what change sets.
env::Env envWith(const std::string& home, const std::function<void(env::Host&)>& change) {
  // The change is made to a separate Host object before the environment receives it, so a replaced
  // function stays within this one environment and cannot leak into another test.
  auto host = std::make_shared<env::Host>(env::SystemHost());
  change(*host);
  env::Env e = envAt(home);
  e.Host = std::move(host);
  return e;
}

// Opens answered from a table of paths to errnos (0: the open succeeds);
// paths not in the table do not exist. Records what was tried.
struct FakeOpens {
  std::map<std::string, int> answers;
  // Kept in order of attempt and never cleared, so a test that counts attempts needs a fresh
  // FakeOpens for each case.
  std::vector<std::string> tried;

  // Puts the fake opens on h.
  void on(env::Host& h) {
    // The lambda holds a pointer to this object, not a copy of the table. The object must stay in
    // place and alive for as long as the host is used; in return, answers may still be filled in
    // after the host is built.
    h.OpenReadOnly = [this](const std::string& p) -> Status {
      tried.push_back(p);
      auto it = answers.find(p);
      int err = it == answers.end() ? ENOENT : it->second;
      if (err == 0) return Ok();
      // The errno travels inside the error, which lets the probe tell a refused path from a
      // missing one.
      return Fail(Error::Path("open", p, err));
    };
  }
  // An environment at home whose host opens through the table.
  env::Env at(const std::string& home) {
    return envWith(home, [this](env::Host& h) { on(h); });
  }
};

// A successful open ends the probing with true, and EPERM or EACCES ends it with false. ENOENT,
// ENOTDIR and EIO settle nothing and move on to the next path; running out of paths gives false.
// In the last row the first path gives EIO, the second ENOTDIR and the third opens, so the result
// is true after 3 tries.
TEST(HasFullDiskAccess, ProbesInOrderAndStopsAtTheAnswer) {
  const std::string home = "/Users/ann";
  const std::string tcc = home + "/Library/Application Support/com.apple.TCC/TCC.db";
  const std::string safari = home + "/Library/Safari/Bookmarks.plist";
  const std::string mail = home + "/Library/Mail";
  struct Case {
    const char* name;
    std::map<std::string, int> answers;
    bool want;
    size_t tries;
  } cases[] = {
      {"first opens", {{tcc, 0}}, true, 1},
      {"first refused", {{tcc, EPERM}, {safari, 0}}, false, 1},
      {"refused with EACCES", {{tcc, EACCES}}, false, 1},
      {"missing then readable", {{safari, 0}}, true, 2},
      {"missing, missing, refused", {{mail, EPERM}}, false, 3},
      {"nothing there", {}, false, 3},
      {"other error is not an answer", {{tcc, EIO}, {safari, ENOTDIR}, {mail, 0}}, true, 3},
  };
  for (const Case& c : cases) {
    // Made anew for each row so that the count of tries starts at zero.
    FakeOpens opens;
    opens.answers = c.answers;
    EXPECT_EQ(HasFullDiskAccess(opens.at(home)), c.want) << c.name;
    EXPECT_EQ(opens.tried.size(), c.tries) << c.name;
    // Holds also for rows that leave this path out of the table, because an open that fails with
    // ENOENT is recorded too.
    EXPECT_EQ(opens.tried.front(), tcc) << c.name;
  }
}

TEST(HasFullDiskAccess, RealFolderOpens) {
  // The default probe opens folders too (Library/Mail is one).
  testkit::TempDir dir;
  // Nothing else exists under this home, so the first two probes find nothing and the answer rests
  // on opening this folder with the host's real function.
  testkit::MakeDirs(dir / "Library/Mail");
  EXPECT_TRUE(HasFullDiskAccess(envAt(dir.path())));
}

// Two known TERM_PROGRAM values are turned into display names, an unknown one is shown as it
// stands, and an empty one falls back to general wording. The detail and the fix word the name
// differently, hence the separate owner and name columns.
TEST(CheckFullDiskAccess, NamesTheTerminal) {
  FakeOpens opens;  // nothing readable
  struct Case {
    const char* term;
    const char* owner;
    const char* name;
  } cases[] = {
      {"ghostty", "the terminal app (Ghostty)", "Ghostty"},
      {"Apple_Terminal", "the terminal app (Terminal)", "Terminal"},
      {"iTerm.app", "the terminal app (iTerm.app)", "iTerm.app"},
      {"", "your terminal app", "your terminal app"},
  };
  for (const Case& c : cases) {
    env::Env e = envWith("/Users/ann", [&](env::Host& h) {
      opens.on(h);
      // Every variable other than TERM_PROGRAM reads as empty, so the terminal that runs the tests
      // cannot affect the text.
      h.Getenv = [&](std::string_view name) { return std::string(name == "TERM_PROGRAM" ? c.term : ""); };
    });
    Check got = checkFullDiskAccess(e);
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Detail, std::string("The permission belongs to ") + c.owner +
                              ", not to kirv. Without it Kirv cannot measure Messages, iPhone backups and other "
                              "protected folders.");
    EXPECT_EQ(got.Fix, std::string("Open System Settings > Privacy & Security > Full Disk Access, turn on ") + c.name +
                           ", then restart it. `kirv doctor --open` opens that pane.");
  }
}

TEST(CheckFullDiskAccess, Passes) {
  FakeOpens opens;
  // The first probe path is not in the table and counts as missing, so the pass comes from this
  // second one.
  opens.answers["/h/Library/Safari/Bookmarks.plist"] = 0;
  Check got = checkFullDiskAccess(opens.at("/h"));
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Detail, "This terminal can read protected folders.");
  EXPECT_EQ(got.Fix, "");
}

// Folders and files are real, but writability is answered from a set, so the results do not depend
// on permission bits or on the user running the tests. The framework builds a new fixture for each
// test, which gives each one an empty folder and an empty set.
class StateDir : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::set<std::string> readOnly;  // folders the fake access test refuses

  Check check(const std::string& state) {
    env::Env e = envWith(dir.path(), [this](env::Host& h) {
      // Matches the exact path text: an entry must be spelled as the check will ask for it, and a
      // path not in the set counts as writable, whether or not it exists.
      h.Writable = [this](const std::string& p) { return !readOnly.contains(p); };
    });
    e.StateDir = state;
    return checkStateDir(e);
  }
};

TEST_F(StateDir, MissingWithWritableParent) {
  Check c = check(dir / "state");
  EXPECT_TRUE(c.OK);
  // Here / binds tighter than +, so the path is joined first and the text is then appended to it.
  EXPECT_EQ(c.Detail, dir / "state" + " does not exist yet; Kirv will create it.");
}

TEST_F(StateDir, MissingWithReadOnlyParent) {
  // The state folder is missing, so its parent is the one asked about, and both the detail and the
  // fix name that parent.
  readOnly.insert(dir.path());
  Check c = check(dir / "state");
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail,
            dir / "state" + " does not exist and " + dir.path() + " is not writable, so it cannot be created.");
  EXPECT_EQ(c.Fix, "Make " + dir.path() + " writable, or set KIRV_HOME to another folder.");
}

TEST_F(StateDir, RegularFile) {
  testkit::WriteFile(dir / "state", "x");
  Check c = check(dir / "state");
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail, dir / "state" + " exists but is not a folder.");
  EXPECT_EQ(c.Fix, "Move that file away, or set KIRV_HOME to another folder.");
}

TEST_F(StateDir, UnreadablePath) {
  testkit::WriteFile(dir / "file", "x");
  // A path below a regular file fails with ENOTDIR rather than ENOENT. The check reports that as
  // unreadable and does not promise to create the folder.
  Check c = check(dir / "file/state");
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail, "Cannot read " + dir / "file/state" + ": stat " + dir / "file/state" + ": not a directory");
  EXPECT_EQ(c.Fix, "Set KIRV_HOME to another folder.");
}

TEST_F(StateDir, FolderNotWritable) {
  testkit::MakeDirs(dir / "state");
  // The parent stays writable here; once the state folder exists, its own answer decides.
  readOnly.insert(dir / "state");
  Check c = check(dir / "state");
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail, dir / "state" + " is not writable.");
  EXPECT_EQ(c.Fix, "Make it writable, or set KIRV_HOME to another folder.");
}

TEST_F(StateDir, FolderWritable) {
  testkit::MakeDirs(dir / "state");
  Check c = check(dir / "state");
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Detail, dir / "state" + " exists and is writable.");
}

// A state folder given as a relative path (KIRV_HOME=rel) is refused by
// every command that changes anything, so the check fails with the lock's
// words instead of promising to create it, also when such a folder exists.
TEST_F(StateDir, RelativePathFailsAsTheLockDoes) {
  // The "." entry is a folder that exists, yet it fails like the others, and "~/state" counts as
  // relative because the tilde is not expanded.
  for (const char* rel : {"rel", "rel/state", ".", "~/state"}) {
    Check c = check(rel);
    EXPECT_FALSE(c.OK) << rel;
    EXPECT_EQ(c.Detail, fmt::format("lock: state folder \"{}\" is not an absolute path", rel));
    EXPECT_EQ(c.Fix, "Set KIRV_HOME to an absolute path.");
  }
}

TEST(NearestExisting, ClimbsToAnExistingFolder) {
  testkit::TempDir dir;
  // None of a, b and c exists, so the climb passes three missing levels before it stops at the
  // temporary folder.
  auto got = nearestExisting(dir / "a/b/c");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, dir.path());
  EXPECT_EQ(got->dev, platform::Stat(dir.path())->Dev);
}

TEST(CheckSameVolume, SameVolumeEvenBeforeTheStateFolderExists) {
  testkit::TempDir dir;
  env::Env e = envAt(dir.path());
  // Neither level exists, so the temporary folder, which is also the home here, stands for the
  // state folder and the two devices are equal.
  e.StateDir = dir / "not/yet";
  Check c = checkSameVolume(e);
  EXPECT_TRUE(c.OK);
  EXPECT_EQ(c.Detail, "Quarantine is an instant rename.");
}

TEST(CheckSameVolume, OtherVolumeDecidedByTheNearestFolder) {
  testkit::TempDir dir;
  // /dev is its own file system on both systems; the state folder below it
  // does not exist, so /dev itself decides.
  auto dev = platform::Stat("/dev");
  ASSERT_TRUE(dev);
  // The test means something only when the two devices differ, so it is skipped where they are the
  // same.
  if (dev->Dev == platform::Stat(dir.path())->Dev) GTEST_SKIP() << "/dev shares the temporary folder's volume";
  env::Env e = envAt(dir.path());
  e.StateDir = "/dev/kirv-no-such/state";
  Check c = checkSameVolume(e);
  EXPECT_FALSE(c.OK);
  EXPECT_EQ(c.Detail,
            "The state folder is on a different volume than your home folder, so quarantine cannot be an instant "
            "rename.");
  EXPECT_EQ(c.Fix, "Set KIRV_HOME to a folder inside your home folder.");
}

// The major number decides: 12.7.4 is too old, while 13 passes even without a dot. Text that does
// not start with a number, the empty string included, fails as unexpected. Only a version that is
// too old gets a fix; the unexpected and unreadable ones leave it empty.
TEST(CheckMacOS, Versions) {
  struct Case {
    // A Result, so that a failed read can be a row in the same table as the version strings.
    Result<std::string> version;
    bool ok;
    const char* detail;
    const char* fix;
  } cases[] = {
      {std::string("12.7.4"), false, "macOS 12.7.4", "Kirv needs macOS 13 or newer."},
      {std::string("13"), true, "macOS 13", ""},
      {std::string("14.5"), true, "macOS 14.5", ""},
      {std::string("26.0.1"), true, "macOS 26.0.1", ""},
      {std::string("x.1"), false, "Unexpected macOS version: x.1", ""},
      {std::string(""), false, "Unexpected macOS version: ", ""},
      {Fail(Error(platform::ErrNotMacOS)), false, "Cannot read the macOS version: not macOS", ""},
  };
  for (const Case& c : cases) {
    env::Env e = envWith("/h", [&](env::Host& h) { h.OSVersion = [&]() -> Result<std::string> { return c.version; }; });
    Check got = checkMacOS(e);
    EXPECT_EQ(got.ID, "macos_version");
    EXPECT_EQ(got.OK, c.ok) << c.detail;
    EXPECT_EQ(got.Detail, c.detail);
    EXPECT_EQ(got.Fix, c.fix) << c.detail;
  }
}

TEST(CheckLsof, FoundAndMissing) {
  {
    env::Env e = envWith("/h", [](env::Host& h) {
      // Answers for whatever name is asked; the path returned becomes the detail unchanged.
      h.LookPath = [](std::string_view) -> Result<std::string> { return std::string("/usr/sbin/lsof"); };
    });
    Check c = checkLsof(e);
    EXPECT_TRUE(c.OK);
    EXPECT_EQ(c.Detail, "/usr/sbin/lsof");
  }
  {
    env::Env e = envWith("/h", [](env::Host& h) {
      h.LookPath = [](std::string_view n) -> Result<std::string> { return Fail(Error::Of(proc::ErrNotFound, n)); };
    });
    Check c = checkLsof(e);
    EXPECT_FALSE(c.OK);
    EXPECT_EQ(c.Detail, "lsof was not found on PATH. Kirv uses it to see which files are open.");
    EXPECT_EQ(c.Fix, "Make sure /usr/sbin is on your PATH.");
  }
}

// The limit is 5,000,000,000 bytes, inclusive, and is compared in bytes, not in the rounded text.
// One byte less still prints as "5.0 GB free" but fails. Sizes are decimal with one digit after
// the point, so 123,456,000,000 bytes shows as 123.5. A failed read gives no fix.
TEST(CheckFreeSpace, Threshold) {
  struct Case {
    Result<uint64_t> free;
    bool ok;
    const char* detail;
    const char* fix;
  } cases[] = {
      {uint64_t{4'999'999'999}, false, "5.0 GB free",
       "Free some space: run `kirv clean --plan plan.json` to see what Kirv can remove."},
      {uint64_t{5'000'000'000}, true, "5.0 GB free", ""},
      {uint64_t{123'456'000'000}, true, "123.5 GB free", ""},
      {uint64_t{0}, false, "0.0 GB free",
       "Free some space: run `kirv clean --plan plan.json` to see what Kirv can remove."},
      {Fail(Error::New("permission denied")), false, "Cannot read free space: statfs /h: permission denied", ""},
  };
  for (const Case& c : cases) {
    std::string asked;
    env::Env e = envWith("/h", [&](env::Host& h) {
      h.DiskSpace = [&](const std::string& p) -> Result<platform::Space> {
        // Recorded to prove that space is measured at the home folder.
        asked = p;
        // The error carries no path or call name; the check itself puts "statfs /h: " in front of
        // it.
        if (!c.free) return Fail(c.free.error());
        return platform::Space{.Total = 1'000'000'000'000, .Available = *c.free};
      };
    });
    Check got = checkFreeSpace(e);
    EXPECT_EQ(asked, "/h");
    EXPECT_EQ(got.OK, c.ok) << c.detail;
    EXPECT_EQ(got.Detail, c.detail);
    EXPECT_EQ(got.Fix, c.fix);
  }
}

TEST(FreeSpaceDefault, ReadsTheVolume) {
  testkit::TempDir dir;
  auto got = env::SystemHost().DiskSpace(dir.path());
  ASSERT_TRUE(got) << got.error().Message();
  // With the real host function the prefix must still appear just once in the detail.
  Check missing = checkFreeSpace(envAt(dir / "nope"));
  EXPECT_FALSE(missing.OK);
  EXPECT_EQ(missing.Detail, "Cannot read free space: statfs " + dir / "nope" + ": no such file or directory");
}

// Compares only ids, titles and their order. Whether each check passes is left open, because the
// lookup of lsof, the free space and the write test come from the real machine.
TEST(Run, SixChecksInOrder) {
  testkit::TempDir dir;
  FakeOpens opens;
  env::Env e = envWith(dir.path(), [&](env::Host& h) {
    // With an empty table every probe finds nothing, so no protected file of the real system is
    // opened.
    opens.on(h);
    h.OSVersion = []() -> Result<std::string> { return std::string("14.5"); };
  });
  e.StateDir = dir / ".kirv";
  std::vector<Check> checks = doctor::Run(Context::Background(), e);
  std::vector<std::string> ids;
  for (const Check& c : checks) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"full_disk_access", "state_dir", "same_volume", "macos_version", "lsof",
                                           "free_space"}));
  std::vector<std::string> titles;
  for (const Check& c : checks) titles.push_back(c.Title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Full Disk Access", "Kirv state folder", "Home and state folder on one volume",
                                      "macOS version", "lsof", "Free space on the home volume"}));
}

// The key order in the output is fixed, and an empty fix drops the key altogether instead of
// writing an empty string.
TEST(ToJSON, FixLeftOutWhenEmpty) {
  EXPECT_EQ(json::Encode(ToJSON({"lsof", "lsof", true, "/usr/sbin/lsof", ""})),
            R"({"id":"lsof","title":"lsof","ok":true,"detail":"/usr/sbin/lsof"})");
  EXPECT_EQ(json::Encode(ToJSON({"lsof", "lsof", false, "d", "f"})),
            R"({"id":"lsof","title":"lsof","ok":false,"detail":"d","fix":"f"})");
}

TEST(OpenFullDiskAccessSettings, RunsOpenWithTheLink) {
  std::vector<proc::Cmd> ran;
  // The fake runner captures this by reference, so assigning a new value later changes what the
  // next call returns.
  Result<proc::Output> answer = proc::Output{};
  env::Env e = envWith("/h", [&](env::Host& h) {
    h.Run = [&](const Context&, const proc::Cmd& c) -> Result<proc::Output> {
      ran.push_back(c);
      return answer;
    };
  });
  EXPECT_TRUE(OpenFullDiskAccessSettings(e));
  // Fatal on purpose: ran[0] below would be out of range if nothing had been run.
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].Program, "open");
  EXPECT_EQ(ran[0].Args,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});

  // The second call goes through the same environment, and the runner's error must come back with
  // nothing added to its message.
  answer = Fail(Error::New("exit status 1"));
  Status st = OpenFullDiskAccessSettings(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 1");
}

}  // namespace
}  // namespace kirv::doctor
