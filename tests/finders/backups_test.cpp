/*
 * Checks what Backups finds in a temporary home: which folders it lists, in what order, which
 * backup counts as the newest of its device, and which failures end the search. Fixture puts a
 * fake plutil first on PATH, so a test can write Info.plist as KEY=VALUE lines and have that
 * script answer for it. What the script and FakeBin log then shows how often plutil ran and with
 * which arguments.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finders/finders.hpp"
#include "helpers.hpp"
#include "testkit/testkit.hpp"

namespace kirv::finders {
namespace {

using testkit::MakeDirs;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteFile;

// A plutil that answers from the file itself, written as KEY=VALUE lines,
// and logs each run's key.
constexpr const char* fakePlutil = R"(key="$2"
file="$6"
printf '%s\n' "$key" >> "$(dirname "$0")/keys.log"
while IFS= read -r line; do
  case "$line" in "$key="*) printf '  %s \n' "${line#*=}"; exit 0;; esac
done < "$file"
echo "No value at that key path" >&2
exit 1
)";

// Member order matters: dir and e are built from home, and path needs bin to exist. Destruction
// runs the other way, so the PATH override goes before the folder it names.
struct Fixture {
  TempDir tmp;
  std::string home = tmp / "home";
  std::string dir = home + "/Library/Application Support/MobileSync/Backup";
  env::Env e = env::New(home);
  FakeBin bin;
  ScopedEnv path{"PATH", bin.Path()};

  Fixture() { bin.Add("plutil", fakePlutil); }

  // A backup folder with these Info.plist lines (none: no Info.plist).
  std::string Add(const std::string& name, const std::vector<std::string>& keys, bool withInfo = true) {
    const std::string p = dir + "/" + name;
    WriteFile(p + "/Manifest.db", std::string(4000, 'm'));
    // With withInfo left true, an empty key list still writes an Info.plist, only an empty one.
    if (withInfo) {
      std::string body;
      for (const std::string& k : keys) body += k + "\n";
      WriteFile(p + "/Info.plist", body);
    }
    return p;
  }
  // Counts the lines of keys.log. The script logs a key before it looks it up, so a key without a
  // value counts too. The log appears with the first run; until then the count is 0.
  int Runs() const {
    std::string log = testkit::Exists(bin.dir / "keys.log") ? testkit::ReadFile(bin.dir / "keys.log") : "";
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
};

// Uses day, which gives the date in the local zone, so the expected texts hold in whatever zone
// the tests run.
std::string dayOf(const std::string& rfc3339) { return day(*timefmt::ParseRFC3339(rfc3339)); }

TEST(Backups, NoBackupFolderGivesNone) {
  Fixture f;
  auto r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

// aaa and bbb share the identifier U1 under different names, so the identifier decides that they
// are one device. bbb is the later of the two, so a plain listing by folder name would fail.
TEST(Backups, NewestPerDeviceLatestFirst) {
  Fixture f;
  const std::string older = f.Add("aaa", {"Device Name=Ann's iPhone", "Product Type=iPhone14,2", "Unique Identifier=U1",
                                          "Last Backup Date=2024-01-10T09:00:00Z"});
  const std::string newer = f.Add("bbb", {"Device Name=Ann's new name", "Product Type=iPhone14,2",
                                          "Unique Identifier=U1", "Last Backup Date=2024-03-01T09:00:00Z"});
  const std::string other = f.Add("ccc", {"Device Name=My \"Best\" iPad", "Product Type=iPad8,1",
                                          "Unique Identifier=U2", "Last Backup Date=2023-06-01T12:00:00+02:00"});
  const std::string bare = f.Add("ddd", {}, false);
  // Neither a dotted folder nor a plain file is a backup.
  MakeDirs(f.dir + "/.staging");
  WriteFile(f.dir + "/.staging/Info.plist", "Device Name=hidden\n");
  WriteFile(f.dir + "/README", "x");

  auto r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  const Backup& b0 = (*r)[0];
  const Backup& b1 = (*r)[1];
  const Backup& b2 = (*r)[2];
  const Backup& b3 = (*r)[3];
  EXPECT_EQ(b0.Item.Path, newer);
  EXPECT_EQ(b1.Item.Path, older);
  EXPECT_EQ(b2.Item.Path, other);
  EXPECT_EQ(b3.Item.Path, bare);  // undated last

  EXPECT_TRUE(b0.Newest);
  EXPECT_FALSE(b1.Newest);
  EXPECT_TRUE(b2.Newest);
  EXPECT_TRUE(b3.Newest);  // its folder name is its device

  EXPECT_EQ(b0.Device, "Ann's new name");
  // The script prints a value with two blanks before it and one after, which must not reach the
  // model.
  EXPECT_EQ(b0.Model, "iPhone14,2");  // trimmed
  EXPECT_EQ(b0.LastBackup, timefmt::ParseRFC3339("2024-03-01T09:00:00Z").value());
  EXPECT_EQ(b3.Device, "");
  EXPECT_EQ(b3.Model, "");
  EXPECT_FALSE(b3.LastBackup);

  EXPECT_EQ(b0.Item.Explain, "Backup of \"Ann's new name\" (iPhone14,2). Last backup " + dayOf("2024-03-01T09:00:00Z") +
                                 ". This is the newest backup of that device: it may be the only copy of that iPhone.");
  EXPECT_EQ(b1.Item.Explain, "Backup of \"Ann's iPhone\" (iPhone14,2). Last backup " + dayOf("2024-01-10T09:00:00Z") +
                                 ". A newer backup of that device exists.");
  EXPECT_EQ(b2.Item.Explain, "Backup of \"My \\\"Best\\\" iPad\" (iPad8,1). Last backup " +
                                 dayOf("2023-06-01T12:00:00+02:00") +
                                 ". This is the newest backup of that device: it may be the only copy of that iPhone.");
  EXPECT_EQ(b3.Item.Explain,
            "Backup of an iPhone or iPad. This is the newest backup of that device: it may be the only copy of that "
            "iPhone.");

  for (const Backup& b : *r) {
    EXPECT_EQ(b.Item.Source, "backups");
    EXPECT_EQ(b.Item.Risk.Text(), "risky");
    EXPECT_FALSE(b.Item.Regenerates);
    EXPECT_FALSE(b.Item.Selected);
    EXPECT_GE(b.Item.Bytes, 4000);
  }
  // One plutil run per key of each Info.plist, none without one.
  EXPECT_EQ(f.Runs(), 12);
  // FakeBin overwrites the argument file on each run, so this is the last run alone: ccc is read
  // last of the three folders with an Info.plist, and the date is its last key. The script relies
  // on these positions, with the key second and the file sixth.
  EXPECT_EQ(f.bin.Args("plutil"), "-extract\nLast Backup Date\nraw\n-o\n-\n" + other + "/Info.plist\n");
}

// The devices U and Pad start without a usable date, so their backups cannot be ranked and all
// four count as newest. One dated backup for each device then takes the mark from the undated
// ones.
TEST(Backups, UndatedBackupsOfADeviceAreNewestUntilOneHasADate) {
  Fixture f;
  const std::string a = f.Add("a", {"Unique Identifier=U", "Last Backup Date=not a date"});
  const std::string b = f.Add("b", {"Unique Identifier=U"});
  // Without an identifier the device name groups them.
  const std::string c = f.Add("c", {"Device Name=Pad"});
  const std::string d = f.Add("d", {"Device Name=Pad"});
  auto r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  for (const Backup& x : *r) EXPECT_TRUE(x.Newest) << x.Item.Path;
  EXPECT_EQ((*r)[0].Item.Path, a);  // all undated: by path

  const std::string dated = f.Add("e", {"Unique Identifier=U", "Last Backup Date=2020-01-01T00:00:00Z"});
  const std::string datedPad = f.Add("f", {"Device Name=Pad", "Last Backup Date=2019-01-01T00:00:00Z"});
  r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0].Item.Path, dated);
  EXPECT_EQ((*r)[1].Item.Path, datedPad);
  EXPECT_TRUE((*r)[0].Newest);
  EXPECT_TRUE((*r)[1].Newest);
  // Indexes 2 to 5 are the undated backups a to d, which come after e (2020) and f (2019).
  for (size_t i = 2; i < r->size(); i++) EXPECT_FALSE((*r)[i].Newest) << (*r)[i].Item.Path;
}

TEST(Backups, AMissingPlutilLeavesTheDetailsEmpty) {
  Fixture f;
  f.Add("x", {"Device Name=Phone", "Unique Identifier=U"});
  TempDir empty;
  // This PATH holds just an empty folder, so it leads to neither the fake nor a system plutil.
  ScopedEnv none("PATH", empty.path());
  auto r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Device, "");
  EXPECT_TRUE((*r)[0].Newest);
}

TEST(Backups, ACancelledSearchEndsWithTheContext) {
  Fixture f;
  f.Add("x", {"Device Name=Phone"});
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = Backups(ctx, f.e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
}

// plutil opens the Info.plist blocking: what is not a regular file there is
// not handed to it, and the backup is listed without its details.
TEST(Backups, AnInfoPlistThatIsNoFileIsNotRead) {
  Fixture f;
  // Info.plist is left out here because mkfifo and symlink both fail on a name that already
  // exists.
  const std::string pipe = f.Add("pipe", {}, false) + "/Info.plist";
  const std::string dev = f.Add("dev", {}, false) + "/Info.plist";
  // Opening a pipe for reading waits for a writer, and none comes here; /dev/zero has no end.
  // Handing either one to a reader could hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dev.c_str()), 0);
  auto r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  for (const Backup& b : *r) EXPECT_EQ(b.Device, "") << b.Item.Path;
  EXPECT_EQ(f.Runs(), 0);
}

void expectRefusedInfo(const std::string& home) {
  auto r = Backups(Context::Background(), env::New(home));
  ASSERT_FALSE(r);
  const AccessError* a = r.error().As<AccessError>();
  ASSERT_NE(a, nullptr) << r.error().Message();
  EXPECT_EQ(a->Path, "~/Library/Application Support/MobileSync/Backup/b/Info.plist");
}

TEST(Backups, ARefusedInfoPlistIsTheAccessErrorNamingIt) {
  // Where childHome gives a home, only the check runs, on folders that already exist. Otherwise
  // the test builds them, takes the rights away and hands over to AsUnprivileged, because mode 0
  // does not stop root from reading.
  if (const char* home = childHome()) return expectRefusedInfo(home);
  Fixture f;
  f.Add("a", {}, false);
  f.Add("b", {"Device Name=Phone"});
  ::chmod((f.dir + "/b/Info.plist").c_str(), 0);
  AsUnprivileged(f.tmp, f.home, expectRefusedInfo);
}

void expectRefusedFolder(const std::string& home) {
  auto r = Backups(Context::Background(), env::New(home));
  ASSERT_FALSE(r);
  const AccessError* a = r.error().As<AccessError>();
  ASSERT_NE(a, nullptr) << r.error().Message();
  EXPECT_EQ(a->Path, "~/Library/Application Support/MobileSync/Backup");
}

TEST(Backups, ARefusedBackupFolderIsTheAccessError) {
  if (const char* home = childHome()) return expectRefusedFolder(home);
  Fixture f;
  f.Add("a", {}, false);
  ::chmod(f.dir.c_str(), 0);
  AsUnprivileged(f.tmp, f.home, expectRefusedFolder);
}

TEST(Backups, ALinkedBackupFolderIsFollowed) {
  Fixture f;
  const std::string away = f.tmp / "external/Backup";
  WriteFile(away + "/x/Manifest.db", "m");
  // Only the parent is made, since create_symlink fails if the Backup folder itself exists.
  MakeDirs(f.home + "/Library/Application Support/MobileSync");
  std::filesystem::create_symlink(away, f.dir);
  auto r = Backups(Context::Background(), f.e);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  // The item keeps the path through the link and does not name the target.
  EXPECT_EQ((*r)[0].Item.Path, f.dir + "/x");
}

}  // namespace
}  // namespace kirv::finders
