/*
 * Checks how settings text becomes a Config, how the settings file is found, read and created, and
 * how ages and sizes are parsed and displayed. Parse() tests pass the text in directly with a
 * fixed path, while Load() and Init() tests use a temporary home. Defaults hold until the text
 * sets a key, and Set records which keys were set, so a default can be told from an equal value
 * written by the user. Refusals are compared as full messages, including the file and, where
 * known, the line.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "testkit/testkit.hpp"

namespace kirv::config {
namespace {

using namespace std::chrono_literals;

// No such file has to exist: Parse() receives the text separately and uses this path for File and
// as the prefix of messages.
constexpr std::string_view configFile = "/Users/ann/.config/kirv/kirv.toml";

std::string parseError(std::string_view data) {
  auto c = Parse(configFile, data);
  // Accepted input yields a marker that matches no expected message, so the comparison fails with
  // readable text instead of reading an error that is not there.
  if (c) return "(no error)";
  return c.error().Message();
}

TEST(Parse, EmptyFileIsTheDefaults) {
  Config c = Parse(configFile, "").value();
  // An empty file still counts as found. Load() of a missing file gives the same defaults with
  // Found false.
  EXPECT_TRUE(c.Found);
  EXPECT_EQ(c.File, configFile);
  EXPECT_EQ(c.Profile, "standard");
  EXPECT_EQ(c.MaxAge, 7 * 24h);
  // Sizes are decimal: 20GB is 20 times 1,000,000,000 bytes.
  EXPECT_EQ(c.MaxBytes, 20'000'000'000);
  EXPECT_EQ(c.PurgeOlderThan, 0ns);
  EXPECT_TRUE(c.Set.empty());
}

TEST(Parse, OnlyWhatTheFileSetsChanges) {
  Config c = Parse(configFile, "[quarantine]\nmax_age = \"3d\"\n").value();
  EXPECT_EQ(c.MaxAge, 72h);
  EXPECT_EQ(c.MaxBytes, 20'000'000'000);
  EXPECT_EQ(c.Profile, "standard");
  // Keys are recorded with their table name and a dot. Only the key in the text is listed; the
  // other settings keep their defaults without appearing.
  EXPECT_EQ(c.Set, std::set<std::string>{"quarantine.max_age"});
}

TEST(Parse, EverySetting) {
  Config c = Parse(configFile, R"(profile = "aggressive"
[quarantine]
max_age = "2w"
max_size = "20gb"
[clean]
exclude = ["xcode.derived-data", "browsers"]
[purge]
roots = ["~", "~/Projects", "/Volumes/Work"]
older_than = "0d"
[whitelist]
paths = ["~/Projects/keep-*", "/opt/x"]
)")
                 .value();
  EXPECT_EQ(c.Profile, "aggressive");
  EXPECT_EQ(c.MaxAge, 14 * 24h);
  // This value equals the default, as does the purge age below, so these checks alone would pass
  // if the keys were ignored. The comparison of Set at the end proves they were read.
  EXPECT_EQ(c.MaxBytes, 20'000'000'000);
  EXPECT_EQ(c.CleanExclude, (std::vector<std::string>{"xcode.derived-data", "browsers"}));
  EXPECT_EQ(c.PurgeRoots, (std::vector<std::string>{"~", "~/Projects", "/Volumes/Work"}));
  EXPECT_EQ(c.PurgeOlderThan, 0ns);
  EXPECT_EQ(c.Whitelist, (std::vector<std::string>{"~/Projects/keep-*", "/opt/x"}));
  // The text has to set every name in Keys. A setting added to Keys makes this fail until it is
  // added to the text above as well.
  EXPECT_EQ(c.Set, std::set<std::string>(Keys.begin(), Keys.end()));
}

// Every refusal names the file, the line and the setting, so the user can go
// straight to the mistake.
TEST(Parse, Refusals) {
  const std::string f(configFile);
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"[quarantine]\nmax_age = \"12h\"\n",
       f + ": line 2: quarantine.max_age: must be at least 1d, not \"12h\": undo needs time"},
      {"[quarantine]\n\nmax_size = \"500MB\"\n",
       f + ": line 3: quarantine.max_size: must be at least 1GB, not \"500MB\""},
      {"profile = \"fast\"\n",
       f + ": line 1: profile: must be \"conservative\", \"standard\" or \"aggressive\", not \"fast\""},
      {"profile = \"\"\n", f + ": line 1: profile: must be \"conservative\", \"standard\" or \"aggressive\", not \"\""},
      {"[quarantine]\nmax_age = \"7\"\n",
       f + ": line 2: quarantine.max_age: \"7\" is not an age like 7d: it must start with a whole number"},
      {"[quarantine]\nmax_age = \"7D\"\n",
       f + ": line 2: quarantine.max_age: \"7D\" is not an age like 7d: the unit must be one of d, h, m, w"},
      {"[quarantine]\nmax_size = \"1.5GB\"\n",
       f + ": line 2: quarantine.max_size: \"1.5GB\" is not a size like 20GB: the unit must be one of GB, MB, TB"},
      {"[quarantine]\nmax_size = \"10000000TB\"\n",
       f + ": line 2: quarantine.max_size: \"10000000TB\" is not a size like 20GB: the number is too large"},
      {"[purge]\nolder_than = \"-3d\"\n",
       f + ": line 2: purge.older_than: \"-3d\" is not an age like 7d: it must start with a whole number"},
      {"[clean]\nexclude = [\n  \"dev\",\n  \" logs\",\n]\n",
       f + ": line 4: clean.exclude: \" logs\" is not a rule id or category"},
      {"[clean]\nexclude = [\"\"]\n", f + ": line 2: clean.exclude: \"\" is not a rule id or category"},
      {"[purge]\nroots = [\"Projects\"]\n",
       f + ": line 2: purge.roots: \"Projects\": use an absolute path or one starting with ~/"},
      {"[purge]\nroots = [\"\"]\n", f + ": line 2: purge.roots: \"\": use an absolute path or one starting with ~/"},
      {"[whitelist]\npaths = [\"~/**/x\"]\n", f + ": line 2: whitelist.paths: \"~/**/x\": ** is not allowed"},
      {"[whitelist]\npaths = [\"Documents\"]\n",
       f + ": line 2: whitelist.paths: \"Documents\": use an absolute path or one starting with ~/"},
      // The system would read a path only up to a NUL byte: another path.
      {"[purge]\nroots = [\"~/Projects\\u0000\"]\n",
       f + ": line 2: purge.roots: \"~/Projects\\x00\": a path cannot hold a NUL byte"},
      {"[whitelist]\npaths = [\"~/keep.txt\\u0000\"]\n",
       f + ": line 2: whitelist.paths: \"~/keep.txt\\x00\": a path cannot hold a NUL byte"},
      // Values of the wrong type.
      {"profile = 3\n", f + ": line 1: profile: must be a string, not an integer"},
      {"quarantine = \"7d\"\n", f + ": line 1: quarantine: must be a table, not a string"},
      {"[clean]\nexclude = \"dev\"\n", f + ": line 2: clean.exclude: must be an array of strings, not a string"},
      {"[clean]\nexclude = [\"dev\", 1]\n", f + ": line 2: clean.exclude: must be a string, not an integer"},
      // Keys the file format does not define, with the line they are on.
      {"[quarantine]\n# how long\n\nmax_age = \"3d\"\n\n# a typo\nkeep = \"3d\"\n",
       f + ": line 7: unknown setting \"quarantine.keep\""},
      {"profile = \"standard\"\n\n[color]\nscheme = \"dark\"\n", f + ": line 3: unknown setting \"color\""},
      {"[color.dark]\nx = 1\n", f + ": line 1: unknown setting \"color.dark\""},
      {"\nquarantine.keep = 1\n", f + ": line 2: unknown setting \"quarantine.keep\""},
      {"[ purge ]\n  older  =  \"3d\"\n", f + ": line 2: unknown setting \"purge.older\""},
      {"[[jobs]]\nname = \"x\"\n", f + ": line 1: unknown setting \"jobs\""},
      // No line in the text spells the key: the message goes without one.
      {"quarantine = { keep = 1 }\n", f + ": unknown setting \"quarantine.keep\""},
      // The first unknown key in file order, not in name order.
      {"zzz = 1\naaa = 2\n", f + ": line 1: unknown setting \"zzz\""},
      // A bad value is reported before an unknown key, and the first bad
      // value in file order.
      {"colour = 1\nprofile = \"x\"\n",
       f + ": line 2: profile: must be \"conservative\", \"standard\" or \"aggressive\", not \"x\""},
      {"[whitelist]\npaths = [\"x\"]\n[quarantine]\nmax_age = \"1h\"\n",
       f + ": line 2: whitelist.paths: \"x\": use an absolute path or one starting with ~/"},
  };
  // One message comes back for each text even when it holds two mistakes, which is why the order
  // of reporting matters in the last cases.
  for (const Case& c : cases) EXPECT_EQ(parseError(c.data), c.want) << c.data;
}

TEST(Parse, SyntaxErrorsCarryTheirLine) {
  // The first pair is spelled out so that the list has a type; the others are converted to it. For
  // the duplicate key the expected line is 4, where profile appears the second time, not 3. The
  // last text holds the byte 0xff, which is not valid UTF-8 and so not valid TOML.
  for (auto [data, line] : {std::pair{"profile = \n", 1},
                            {"\n\nprofile = \"a\"\nprofile = \"b\"\n", 4},
                            {"[quarantine]\nmax_age = \"3d\n", 2},
                            {"a = \"\xff\"\n", 1}}) {
    std::string msg = parseError(data);
    // Just the prefix is fixed here; the wording after it is left open apart from its first
    // letter.
    EXPECT_TRUE(msg.starts_with(fmt::format("{}: line {}: ", configFile, line))) << msg;
    // Messages are lower case after the prefix.
    char first = msg[fmt::format("{}: line {}: ", configFile, line).size()];
    EXPECT_FALSE(first >= 'A' && first <= 'Z') << msg;
  }
}

TEST(Age, ParseAndRefuse) {
  struct Case {
    std::string in;
    int64_t minutes;  // -1: refused with want
    std::string want;
  };
  // An age is a whole number followed by a unit. Blanks may stand between them or at the end, but
  // not in front. A number without a unit gets the same message as a missing number. The too-large
  // cases fail at different points: twenty nines do not fit in 64 bits at all, 9223372036854775807
  // fits but overflows once minutes become nanoseconds, and 15251 weeks is about 9.2238e18 ns,
  // just above the limit of about 9.2234e18. 15250 weeks is 9.2232e18 ns and fits.
  const Case cases[] = {
      {"90m", 90, ""},
      {"12h", 720, ""},
      {"7d", 7 * 1440, ""},
      {"2w", 14 * 1440, ""},
      {"7 d", 7 * 1440, ""},
      {"7d ", 7 * 1440, ""},
      {"007d", 7 * 1440, ""},
      {"0m", 0, ""},
      {"", -1, "\"\" is not an age like 7d: it must start with a whole number"},
      {"7", -1, "\"7\" is not an age like 7d: it must start with a whole number"},
      {"d", -1, "\"d\" is not an age like 7d: it must start with a whole number"},
      {" 7d", -1, "\" 7d\" is not an age like 7d: it must start with a whole number"},
      {"+7d", -1, "\"+7d\" is not an age like 7d: it must start with a whole number"},
      {"7D", -1, "\"7D\" is not an age like 7d: the unit must be one of d, h, m, w"},
      {"7s", -1, "\"7s\" is not an age like 7d: the unit must be one of d, h, m, w"},
      {"1.5d", -1, "\"1.5d\" is not an age like 7d: the unit must be one of d, h, m, w"},
      {"7dd", -1, "\"7dd\" is not an age like 7d: the unit must be one of d, h, m, w"},
      // Too large for 64 bits of nanoseconds: a wrapped product must never
      // come back as a short (or negative) age.
      {"99999999999999999999m", -1, "\"99999999999999999999m\" is not an age like 7d: the number is too large"},
      {"9223372036854775807m", -1, "\"9223372036854775807m\" is not an age like 7d: the number is too large"},
      {"15251w", -1, "\"15251w\" is not an age like 7d: the number is too large"},
  };
  for (const Case& c : cases) {
    auto d = ParseAge(c.in);
    // Zero is a valid age, "0m", so the mark for a refusal has to be negative.
    if (c.minutes >= 0) {
      ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
      EXPECT_EQ(*d, std::chrono::minutes(c.minutes)) << c.in;
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().Message(), c.want);
    }
  }
  // The largest age that fits is accepted.
  EXPECT_TRUE(ParseAge("15250w"));
}

TEST(Size, ParseAndRefuse) {
  EXPECT_EQ(ParseSize("20GB").value(), 20'000'000'000);
  // Units of a size may be in either case, unlike those of an age, where "7D" is refused.
  EXPECT_EQ(ParseSize("20gb").value(), 20'000'000'000);
  EXPECT_EQ(ParseSize("500 mb").value(), 500'000'000);
  EXPECT_EQ(ParseSize("1TB").value(), 1'000'000'000'000);
  // The largest whole number of TB that fits: the signed 64-bit limit is
  // 9,223,372,036,854,775,807, and one more TB would pass it.
  EXPECT_EQ(ParseSize("9223372TB").value(), 9'223'372'000'000'000'000);
  EXPECT_EQ(ParseSize("9223373TB").error().Message(), "\"9223373TB\" is not a size like 20GB: the number is too large");
  // The text is quoted as written, not upper-cased.
  EXPECT_EQ(ParseSize("20kb").error().Message(),
            "\"20kb\" is not a size like 20GB: the unit must be one of GB, MB, TB");
  EXPECT_EQ(ParseSize("GB").error().Message(), "\"GB\" is not a size like 20GB: it must start with a whole number");
  EXPECT_EQ(ParseSize("20").error().Message(), "\"20\" is not a size like 20GB: it must start with a whole number");
}

TEST(Display, Forms) {
  // The largest unit that divides the age exactly is used, up to days: 36h is not a whole number
  // of days and stays in hours, and 90min is not a whole number of hours and stays in minutes.
  // Zero divides by everything and so comes out in days.
  EXPECT_EQ(FormatAge(36h), "36h");
  EXPECT_EQ(FormatAge(7 * 24h), "7d");
  EXPECT_EQ(FormatAge(0h), "0d");
  EXPECT_EQ(FormatAge(90min), "90m");
  // Seconds below a whole minute are dropped, so the text can stand for a shorter age than the
  // value.
  EXPECT_EQ(FormatAge(90s), "1m");
  // AgeWords picks its unit in the same way and drops the plural s for exactly one.
  EXPECT_EQ(AgeWords(24h), "1 day");
  EXPECT_EQ(AgeWords(7 * 24h), "7 days");
  EXPECT_EQ(AgeWords(1h), "1 hour");
  EXPECT_EQ(AgeWords(90min), "90 minutes");
  EXPECT_EQ(AgeWords(0h), "0 days");
  // Sizes follow the same rule with TB, GB and MB: 1.5 billion bytes is not a whole number of GB
  // and becomes 1500MB. What is left below one MB is cut off, as in the last case, and zero takes
  // the largest unit.
  EXPECT_EQ(FormatSize(1'500'000'000), "1500MB");
  EXPECT_EQ(FormatSize(20'000'000'000), "20GB");
  EXPECT_EQ(FormatSize(1'000'000'000'000), "1TB");
  EXPECT_EQ(FormatSize(0), "0TB");
  EXPECT_EQ(FormatSize(1'999'999), "1MB");
}

TEST(Profile, Risk) {
  EXPECT_EQ(ProfileRisk("conservative").Text(), "safe");
  EXPECT_EQ(ProfileRisk("standard").Text(), "moderate");
  EXPECT_EQ(ProfileRisk("aggressive").Text(), "risky");
  // Names match by exact case, and an unknown one gives an empty risk rather than an error.
  EXPECT_EQ(ProfileRisk("Standard").Text(), "");
}

TEST(Exclude, CheckAndMatch) {
  rules::Rule xcode;
  xcode.ID = "xcode.derived-data";
  xcode.Category = "dev";
  rules::Rule chrome;
  chrome.ID = "chrome.cache";
  chrome.Category = "browsers";
  // One entry names a category and the other a rule ID; either is enough to exclude a rule.
  Config c = Parse(configFile, "[clean]\nexclude = [\"browsers\", \"xcode.derived-data\"]\n").value();
  EXPECT_TRUE(c.CheckExclude({xcode, chrome}));
  EXPECT_TRUE(c.Excluded(xcode));
  EXPECT_TRUE(c.Excluded(chrome));

  // Parse() accepts "xcode" because it has no list of rules to compare with; CheckExclude() finds
  // the mistake once it gets one. Names must match in full, so "xcode" does not stand for
  // "xcode.derived-data".
  c = Parse(configFile, "[clean]\nexclude = [\"dev\", \"xcode\"]\n").value();
  EXPECT_EQ(c.CheckExclude({xcode, chrome}).error().Message(),
            std::string(configFile) + ": [clean] exclude: no cleanup rule or category named \"xcode\"");
  // Excluded() still works after the failed check: "dev" is the category of this rule, so the bad
  // entry beside it does not cancel it.
  EXPECT_TRUE(c.Excluded(xcode));
  EXPECT_FALSE(c.Excluded(chrome));
}

TEST(SettingsPath, MustBeAbsolute) {
  env::Env e = env::New("/Users/ann");
  SettingsPath p = Path(e).value();
  EXPECT_EQ(p.File, "/Users/ann/.config/kirv/kirv.toml");
  EXPECT_FALSE(p.FromEnv);

  // The path is tidied as text: the double slash and the "." step disappear.
  e.ConfigFile = "/tmp//k/./kirv.toml";
  e.ConfigFromEnv = true;
  p = Path(e).value();
  EXPECT_EQ(p.File, "/tmp/k/kirv.toml");
  EXPECT_TRUE(p.FromEnv);

  // ConfigFromEnv selects the wording, so that the message names the variable when the path came
  // from there. Load() and Init() return the same error as Path().
  e.ConfigFile = "rel.toml";
  EXPECT_EQ(Path(e).error().Message(), "KIRV_CONFIG must be an absolute path, not \"rel.toml\"");
  EXPECT_EQ(Load(e).error().Message(), "KIRV_CONFIG must be an absolute path, not \"rel.toml\"");
  EXPECT_EQ(Init(e).error().Message(), "KIRV_CONFIG must be an absolute path, not \"rel.toml\"");
  e.ConfigFromEnv = false;
  EXPECT_EQ(Path(e).error().Message(), "the settings file \"rel.toml\" is not an absolute path");
  // An empty path is refused like a relative one and does not fall back to the default location.
  e.ConfigFile = "";
  EXPECT_EQ(Path(e).error().Message(), "the settings file \"\" is not an absolute path");
}

TEST(Load, MissingFileIsTheDefaults) {
  testkit::TempDir home;
  env::Env e = env::New(home.path());
  Config c = Load(e).value();
  EXPECT_FALSE(c.Found);
  // File is filled in even though nothing is there, so a caller can still say where the settings
  // would be.
  EXPECT_EQ(c.File, home / ".config/kirv/kirv.toml");
  EXPECT_EQ(c.Profile, "standard");
  EXPECT_EQ(c.MaxAge, 7 * 24h);
  EXPECT_EQ(c.MaxBytes, 20'000'000'000);
  EXPECT_TRUE(c.Set.empty());
}

TEST(Load, ReadsTheFile) {
  testkit::TempDir home;
  env::Env e = env::New(home.path());
  e.ConfigFile = home / "my.toml";
  e.ConfigFromEnv = true;
  testkit::WriteFile(e.ConfigFile, "profile = \"conservative\"\n");
  Config c = Load(e).value();
  EXPECT_TRUE(c.Found);
  EXPECT_TRUE(c.FromEnv);
  EXPECT_EQ(c.File, e.ConfigFile);
  EXPECT_EQ(c.Profile, "conservative");

  // The second Load() must report the new content, so nothing may be kept from the first read.
  testkit::WriteFile(e.ConfigFile, "profile = \"careful\"\n");
  EXPECT_EQ(Load(e).error().Message(), e.ConfigFile +
                                           ": line 1: profile: must be \"conservative\", \"standard\" or "
                                           "\"aggressive\", not \"careful\"");
}

TEST(Load, OtherReadErrorsAreReturned) {
  testkit::TempDir home;
  env::Env e = env::New(home.path());
  // A directory at the settings path makes the read fail for a reason other than a missing file.
  // Such a failure must come back as an error, not turn into the defaults.
  testkit::MakeDirs(e.ConfigFile);
  EXPECT_EQ(Load(e).error().Message(), "read " + e.ConfigFile + ": is a directory");
}

TEST(Init, WritesTheTemplateOnce) {
  testkit::TempDir home;
  env::Env e = env::New(home.path());
  std::string p = Init(e).value();
  EXPECT_EQ(p, e.ConfigFile);

  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file and its folder are open
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / ".config/kirv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string body = testkit::ReadFile(p);
  // The exact size pins the template, so any change to its text needs a new number here.
  EXPECT_EQ(body.size(), 1340u);
  EXPECT_TRUE(body.ends_with("\n"));
  // Every setting is commented out: the file means the defaults.
  Config c = Load(e).value();
  EXPECT_TRUE(c.Found);
  EXPECT_TRUE(c.Set.empty());
  EXPECT_EQ(c.MaxBytes, 20'000'000'000);
  // Each commented setting parses, once uncommented, as a valid value.
  std::string uncommented;
  for (const std::string& line : text::Split(body, "\n")) {
    // A line counts as a setting if it starts with "# " and contains " = "; removing two
    // characters turns `# key = value` into `key = value`. Explanatory lines stay comments only as
    // long as they do not contain " = ", which matters when the template is edited.
    bool setting = line.starts_with("# ") && line.find(" = ") != std::string::npos;
    uncommented += (setting ? line.substr(2) : line) + "\n";
  }
  Config all = Parse("x", uncommented).value();
  // The count matches only if the template offers every known setting, so a new key needs a line
  // in the template too.
  EXPECT_EQ(all.Set.size(), Keys.size());

  testkit::WriteFile(p, "profile = \"aggressive\"\n", 0600);
  EXPECT_EQ(Init(e).error().Message(), p + " already exists; Kirv does not change it");
  // The refusal must leave the content as the user wrote it.
  EXPECT_EQ(testkit::ReadFile(p), "profile = \"aggressive\"\n");
}

TEST(Init, NeverFollowsALink) {
  testkit::TempDir home;
  env::Env e = env::New(home.path());
  testkit::MakeDirs(home / ".config/kirv");
  // The link points to a file that does not exist. A check that follows links would see nothing
  // there, and the write would then create the target outside the settings folder.
  ASSERT_EQ(::symlink((home / "elsewhere.toml").c_str(), e.ConfigFile.c_str()), 0);
  EXPECT_EQ(Init(e).error().Message(), e.ConfigFile + " already exists; Kirv does not change it");
  struct stat st;
  // lstat must fail, which proves that the target was not created.
  EXPECT_NE(::lstat((home / "elsewhere.toml").c_str(), &st), 0);
}

}  // namespace
}  // namespace kirv::config
