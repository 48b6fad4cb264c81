// The files kirv reads or locks, replaced by what a file must never be: a
// named pipe (an ordinary open of one waits for a writer for good), a device
// that never ends, a file far larger than its format, another user's lock.
// Each run must end at once with one line naming the file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e.hpp"

namespace kirv::e2e {
namespace {

void pipeAt(const std::string& path) {
  testkit::MakeDirs(std::filesystem::path(path).parent_path(), 0700);
  // mkfifo fails when the path exists, so a caller must first remove a file that is already there.
  // A failed assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void deviceAt(const std::string& path) {
  // Opening the link leads to the device, so the check has to judge what was opened and not the
  // name in the folder.
  testkit::MakeDirs(std::filesystem::path(path).parent_path(), 0700);
  ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
}

// A file one byte longer than max, with nothing on disk.
void oversizeAt(const std::string& path, size_t max) {
  testkit::WriteFile(path, "", 0600);
  // Growing an empty file leaves a hole, so even the journal of 4 GiB and one byte is made without
  // writing its content. One byte over is the smallest size that must be refused.
  std::filesystem::resize_file(path, max + 1);
}

// What a case runs and what it must say on stderr.
struct Expect {
  std::vector<std::string> args;
  // A text that ends in a newline must be the whole of standard error; one without is only
  // searched for. It is not used when the case expects exit code 0.
  std::string says;
};

// The path appears as the program was given it: "p.json" stays relative, while paths from the
// settings or the state folder are absolute.
std::string notRegular(const std::string& path) { return "open " + path + ": not a regular file"; }
std::string tooLarge(const std::string& path, size_t max) {
  return "read " + path + ": file too large (more than " + std::to_string(max) + " bytes)";
}

// The run id of a clean of the zoom cache, with its journal.
std::string cleanedRun(CacheHome& h) {
  json::Value result = Clean(h, "zoom.cache");
  // A null result gives an empty id, because reading run_id from it as a string would throw.
  return result.is_null() ? "" : result["run_id"].get<std::string>();
}

TEST(Readers, WhatIsNotAFileOfItsFormatIsRefusedAtOnce) {
  // The limits must equal the program's own, since the messages print them: 4 << 10 appears as
  // "more than 4096 bytes". The size_t operands matter for the journal, as 4 << 30 does not fit in
  // a 32-bit int.
  constexpr size_t settingsMax = size_t{1} << 20, whitelistMax = size_t{4} << 20;
  constexpr size_t bundleMax = size_t{16} << 20, signatureMax = size_t{4} << 10, journalMax = size_t{4} << 30;
  struct Case {
    std::string name;
    int code;
    // A function, because the paths exist only once the case has its home. It prepares the files
    // and environment and returns the arguments and message that go with them.
    std::function<Expect(CacheHome&)> setup;
  } cases[] = {
      {"plan file, a pipe", 1,
       [](CacheHome& h) {
         // The file is made in the home but passed as a bare name, so these cases rely on the
         // program being started there.
         pipeAt(h.home() + "/p.json");
         return Expect{{"apply", "p.json", "--yes"}, "kirv: " + notRegular("p.json") + "\n"};
       }},
      {"plan file, a device", 1,
       [](CacheHome& h) {
         deviceAt(h.home() + "/z.json");
         return Expect{{"apply", "z.json", "--yes"}, "kirv: " + notRegular("z.json") + "\n"};
       }},
      {"settings, a pipe", 1,
       [](CacheHome& h) {
         const std::string f = h.home() + "/kirv.toml";
         pipeAt(f);
         h.env["KIRV_CONFIG"] = f;
         return Expect{{"clean", "--plan", "-"}, "kirv: " + notRegular(f) + "\n"};
       }},
      {"settings, a device", 1,
       [](CacheHome& h) {
         // Here the device is named directly, without a link, so the refusal does not depend on
         // the path being a symlink.
         h.env["KIRV_CONFIG"] = "/dev/zero";
         return Expect{{"config", "show"}, "kirv: " + notRegular("/dev/zero") + "\n"};
       }},
      {"settings, too large", 1,
       [&](CacheHome& h) {
         const std::string f = h.home() + "/kirv.toml";
         oversizeAt(f, settingsMax);
         h.env["KIRV_CONFIG"] = f;
         return Expect{{"config", "show"}, "kirv: " + tooLarge(f, settingsMax) + "\n"};
       }},
      {"whitelist, a pipe", 1,
       [](CacheHome& h) {
         const std::string f = h.state() + "/whitelist.txt";
         pipeAt(f);
         return Expect{{"whitelist", "list"}, notRegular(f)};
       }},
      {"whitelist, too large", 1,
       [&](CacheHome& h) {
         const std::string f = h.state() + "/whitelist.txt";
         // The state folder is made first, to give it mode 0700 before a file is placed in it.
         testkit::MakeDirs(h.state(), 0700);
         oversizeAt(f, whitelistMax);
         return Expect{{"whitelist", "list"}, tooLarge(f, whitelistMax)};
       }},
      {"rule bundle, a pipe", 1,
       [](CacheHome& h) {
         pipeAt(h.home() + "/b.json");
         // The signature is an ordinary small file, so the only thing to complain about at this
         // point is the bundle.
         testkit::WriteFile(h.home() + "/b.sig", "c2ln");
         return Expect{{"rules", "install", "b.json", "--sig", "b.sig"}, "kirv: " + notRegular("b.json") + "\n"};
       }},
      {"rule bundle and signature, devices", 1,
       [](CacheHome&) {
         // Both files are bad, yet the exact comparison allows one line only: the first refusal
         // ends the command.
         return Expect{{"rules", "install", "/dev/zero", "--sig", "/dev/zero"},
                       "kirv: " + notRegular("/dev/zero") + "\n"};
       }},
      {"rule bundle, too large", 1,
       [&](CacheHome& h) {
         oversizeAt(h.home() + "/b.json", bundleMax);
         testkit::WriteFile(h.home() + "/b.sig", "c2ln");
         return Expect{{"rules", "install", "b.json", "--sig", "b.sig"},
                       "kirv: " + tooLarge("b.json", bundleMax) + "\n"};
       }},
      {"signature, a pipe", 1,
       [](CacheHome& h) {
         testkit::WriteFile(h.home() + "/b.json", "{}");
         // The bundle is readable, so the error must name the signature file, and must come before
         // any verdict on the bundle's content.
         pipeAt(h.home() + "/b.sig");
         return Expect{{"rules", "install", "b.json", "--sig", "b.sig"}, "kirv: " + notRegular("b.sig") + "\n"};
       }},
      {"signature, too large", 1,
       [&](CacheHome& h) {
         testkit::WriteFile(h.home() + "/b.json", "{}");
         oversizeAt(h.home() + "/b.sig", signatureMax);
         return Expect{{"rules", "install", "b.json", "--sig", "b.sig"},
                       "kirv: " + tooLarge("b.sig", signatureMax) + "\n"};
       }},
      // A rules folder that cannot be read only costs the installed rules.
      {"active rules file, a pipe", 0,
       [](CacheHome& h) {
         const std::string f = h.state() + "/rules/active";
         pipeAt(f);
         // The text stays empty because this case succeeds; the loop looks for the reason in the
         // output instead.
         return Expect{{"rules", "status"}, ""};
       }},
      {"state-folder lock, a pipe", 1,
       [](CacheHome& h) {
         const std::string f = h.state() + "/lock";
         pipeAt(f);
         return Expect{{"clean", "--yes"}, notRegular(f)};
       }},
      {"a run's journal, a pipe", 1,
       [](CacheHome& h) {
         const std::string id = cleanedRun(h);
         const std::string f = h.state() + "/runs/" + id + "/journal.jsonl";
         // The clean has written a real journal here, and mkfifo does not replace an existing
         // file.
         std::filesystem::remove(f);
         pipeAt(f);
         return Expect{{"undo", id}, notRegular(f)};
       }},
      {"a run's journal, too large", 1,
       [&](CacheHome& h) {
         const std::string id = cleanedRun(h);
         const std::string f = h.state() + "/runs/" + id + "/journal.jsonl";
         std::filesystem::remove(f);
         oversizeAt(f, journalMax);
         return Expect{{"undo", id}, tooLarge(f, journalMax)};
       }},
  };
  for (const Case& c : cases) {
    // A new home for each case keeps its pipes, oversized files and environment away from the next
    // one.
    CacheHome h;
    // Has to precede the run, as it also changes the environment the program gets.
    Expect want = c.setup(h);
    Result r = h.Run(want.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    if (c.code == 0) {
      // Success must not be silent: the unreadable file is still reported, on either stream.
      EXPECT_NE((r.out + r.err).find("not a regular file"), std::string::npos) << c.name << ": " << r.out << r.err;
    } else if (want.says.ends_with("\n")) {
      EXPECT_EQ(r.err, want.says) << c.name;
    } else {
      EXPECT_NE(r.err.find(want.says), std::string::npos) << c.name << ": " << r.err;
      // The message may have context around it, but must still open with the program's name.
      EXPECT_TRUE(r.err.starts_with("kirv: ")) << c.name << ": " << r.err;
    }
  }
}

// The lock is a regular file of the user's own: one of another user's is
// not taken, whoever may open it.
TEST(Readers, AnotherUsersLockIsRefused) {
  // Changing a file's owner needs root, so for other users the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "only the administrator can give a file away";
  CacheHome h;
  const std::string lock = h.state() + "/lock";
  testkit::MakeDirs(h.state(), 0700);
  testkit::WriteFile(lock, "", 0600);
  // Root can open the file whatever its owner or mode, so the refusal can only come from the
  // ownership check.
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  Result r = h.Run({"clean", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("open " + lock + ": the file belongs to another user"), std::string::npos) << r.err;
  // Without the lock nothing may be moved, so the caches must be as they were.
  EXPECT_TRUE(h.cachesInPlace());
}

}  // namespace
}  // namespace kirv::e2e
