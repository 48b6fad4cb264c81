/*
 * Exercises Check, which turns the bytes of a rule bundle into a parsed bundle or an error, and
 * the helpers compareVersions, kirvNumber and kirvAtLeast. Most refusal tests start from
 * BundleDoc, a document that passes as it stands, change a field or a file in it, serialise it
 * with Bytes and compare the error text that CheckError hands back. Because the start is valid,
 * the message can be traced to the change. The version tests are tables of inputs and wanted
 * results, run without a bundle.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "builtin/builtin.hpp"
#include "rulesupdate/detail.hpp"
#include "rulesupdate/fixture.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::rulesupdate {
namespace {

using testing::BundleDoc;
using testing::Bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// EXPECT_FALSE records a failure but does not stop the test, so a bundle that is wrongly accepted
// gives an empty string here instead of a call to error() on a success.
std::string CheckError(std::string_view data) {
  auto b = Check(data);
  EXPECT_FALSE(b) << "accepted";
  return b ? std::string() : b.error().Message();
}

// A lambda converts to std::function and a string to std::string_view, so the argument alone picks
// the overload. The document is built anew for each call, and no change leaks into the next case.
std::string CheckError(const std::function<void(json::Value&)>& change) {
  json::Value doc = BundleDoc("2026.12.1");
  change(doc);
  return CheckError(Bytes(doc));
}

TEST(Check, TheBuiltInFilesMakeABundle) {
  // The minimum differs from BundleDoc's default of 1.0.0, so the MinKirv check below shows that
  // the value came out of the document.
  auto b = Check(Bytes(BundleDoc("2026.12.1", "1.2")));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Version, "2026.12.1");
  EXPECT_EQ(timefmt::RFC3339UTC(b->Created), "2026-12-01T09:30:00Z");
  EXPECT_EQ(b->MinKirv, "1.2");
  EXPECT_TRUE(b->Cleaners.contains("apps.yml"));
  // BuiltinPart copies names ending in .yml and nothing else, so README.md does not get into the
  // document.
  EXPECT_FALSE(b->Cleaners.contains("README.md"));
  EXPECT_TRUE(b->Protect.contains("core.yml"));
  EXPECT_TRUE(b->Purge.contains("types.yml"));

  // Each part is a tree with its files at the top level.
  auto trees = b->FS();
  ASSERT_TRUE(trees) << trees.error().Message();
  auto apps = trees->Cleaners.ReadFile("apps.yml");
  ASSERT_TRUE(apps) << apps.error().Message();
  // The rule text has been through JSON encoding and decoding by now and must still equal the
  // built-in file byte for byte.
  EXPECT_EQ(*apps, *builtin::FS().ReadFile("cleaners/apps.yml"));
  EXPECT_TRUE(trees->Protect.ReadFile("core.yml"));
  EXPECT_TRUE(trees->Purge.ReadFile("types.yml"));
  // core.yml belongs to protect; finding it here would mean that the parts share one tree.
  EXPECT_FALSE(trees->Purge.ReadFile("core.yml"));
}

TEST(Check, OneJSONObjectAndNothingElse) {
  const std::string good = Bytes(BundleDoc("2026.12.1"));
  EXPECT_TRUE(Check(good + "\n \t\n")) << "white space after the object is fine";
  // The message is the same whether valid JSON or a stray letter follows the object.
  EXPECT_EQ(CheckError(good + good), "not a rule bundle: more data after the JSON document");
  EXPECT_EQ(CheckError(good + "{}"), "not a rule bundle: more data after the JSON document");
  EXPECT_EQ(CheckError(good + "x"), "not a rule bundle: more data after the JSON document");

  // Just the start of the message is compared where the rest is the JSON parser's own wording.
  EXPECT_THAT(CheckError("not json"), StartsWith("not a rule bundle: json: "));
  EXPECT_THAT(CheckError(""), StartsWith("not a rule bundle: "));
  EXPECT_THAT(CheckError("[1, 2]"), StartsWith("not a rule bundle: "));
}

TEST(Check, UnknownKeysAndWrongShapesAreRefused) {
  EXPECT_EQ(CheckError([](json::Value& d) { d["signature"] = "abc"; }),
            "not a rule bundle: json: unknown field \"signature\"");
  // The message has to name the file whose value has the wrong type, not just the part it is in.
  EXPECT_THAT(CheckError([](json::Value& d) { d["purge"]["types.yml"] = 3; }),
              AllOf(StartsWith("not a rule bundle: json: cannot unmarshal number"), HasSubstr("types.yml")));
  EXPECT_THAT(CheckError([](json::Value& d) { d["cleaners"] = json::Value::array(); }),
              StartsWith("not a rule bundle: json: cannot unmarshal array"));
  EXPECT_THAT(CheckError([](json::Value& d) { d["created"] = "1 December 2026"; }),
              StartsWith("not a rule bundle: parsing time "));
  // A number is not taken as seconds since 1970: it fails as a wrong JSON type, before the time
  // parser that the case above reaches.
  EXPECT_THAT(CheckError([](json::Value& d) { d["created"] = 1764581400; }),
              StartsWith("not a rule bundle: json: cannot unmarshal number"));
}

TEST(Check, FieldsInOrder) {
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    std::string want;
  };
  // A field that is erased reads as an empty string, which is why a missing version is quoted as
  // "". Four version parts are allowed, as in 2026.11.8.1, and five are not. 1234567890 would
  // still fit a 32-bit int, so the ten-digit case is not about overflow.
  std::vector<Case> cases = {
      {"no version", [](json::Value& d) { d.erase("version"); }, "version \"\" must be dotted numbers like 2026.11.20"},
      {"v prefix", [](json::Value& d) { d["version"] = "v2026.12"; },
       "version \"v2026.12\" must be dotted numbers like 2026.11.20"},
      {"five parts", [](json::Value& d) { d["version"] = "2026.12.1.1.1"; },
       "version \"2026.12.1.1.1\" must be dotted numbers like 2026.11.20"},
      {"ten digits", [](json::Value& d) { d["version"] = "2026.1234567890"; },
       "version \"2026.1234567890\" must be dotted numbers like 2026.11.20"},
      {"path in version", [](json::Value& d) { d["version"] = "../2026"; },
       "version \"../2026\" must be dotted numbers like 2026.11.20"},
      {"trailing newline", [](json::Value& d) { d["version"] = "2026.12\n"; },
       "version \"2026.12\\n\" must be dotted numbers like 2026.11.20"},
      {"no created", [](json::Value& d) { d.erase("created"); }, "created is missing"},
      {"null created", [](json::Value& d) { d["created"] = nullptr; }, "created is missing"},
      // The zero time is what a writer puts for a time never set, at any offset.
      {"zero created", [](json::Value& d) { d["created"] = "0001-01-01T00:00:00Z"; }, "created is missing"},
      {"zero created at an offset", [](json::Value& d) { d["created"] = "0001-01-01T02:00:00+02:00"; },
       "created is missing"},
      {"no min_kirv", [](json::Value& d) { d.erase("min_kirv"); }, "min_kirv \"\" must be a Kirv version like 1.2.0"},
      {"min_kirv suffix", [](json::Value& d) { d["min_kirv"] = "1.2.0-beta"; },
       "min_kirv \"1.2.0-beta\" must be a Kirv version like 1.2.0"},
      {"empty purge", [](json::Value& d) { d["purge"] = json::Value::object(); },
       "purge holds no files; a bundle carries every rule file"},
      {"no cleaners", [](json::Value& d) { d.erase("cleaners"); },
       "cleaners holds no files; a bundle carries every rule file"},
      {"null protect", [](json::Value& d) { d["protect"] = nullptr; },
       "protect holds no files; a bundle carries every rule file"},
      // The first empty part in the order cleaners, protect, purge.
      {"two empty",
       [](json::Value& d) {
         // Purge is emptied first and the message still names protect: the order of the check
         // counts, not the order of the edits.
         d["purge"] = json::Value::object();
         d["protect"] = json::Value::object();
       },
       "protect holds no files; a bundle carries every rule file"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckError(c.change), c.want) << c.name;
}

TEST(Check, FileNames) {
  // A name needs a letter or digit in front, so .yml, -a.yml and _a.yml fail. Capitals are fine in
  // the stem, as 0_Core-list.v2.yml below shows, so APPS.YML fails for its ending.
  for (std::string bad : {".hidden.yml", "a/b.yml", "../up.yml", "apps.yaml", "apps.yml.bak", ".yml", "-a.yml",
                          "_a.yml", "a b.yml", "APPS.YML", ""}) {
    EXPECT_EQ(CheckError([&](json::Value& d) { d["protect"][bad] = "- id: x\n"; }),
              "protect: " + text::Quote(bad) + " is not a rule file name like apps.yml")
        << bad;
  }
  // Good names pass the name check (and these files hold valid entries).
  json::Value doc = BundleDoc("2026.12.1");
  // Copied out before the erase, which destroys the value in the document.
  std::string core = doc["protect"]["core.yml"].get<std::string>();
  doc["protect"].erase("core.yml");
  // The text moves to the new name and does not stay under the old one as well, so each entry is
  // still defined once.
  doc["protect"]["0_Core-list.v2.yml"] = core;
  auto b = Check(Bytes(doc));
  EXPECT_TRUE(b) << b.error().Message();
}

// A well-formed document with good file names is not enough: the text of each part also goes
// through that part's loader, and the error starts with the part's name.
TEST(Check, EveryPartMustLoad) {
  EXPECT_THAT(CheckError([](json::Value& d) { d["cleaners"]["apps.yml"] = "- id: x\n  colour: red\n"; }),
              StartsWith("cleaners: apps.yml: yaml: "));
  // The two files hold the same ids. apps.yml sorts before more.yml, and the error blames the
  // later file and points back to the earlier one.
  EXPECT_THAT(CheckError([](json::Value& d) { d["cleaners"]["more.yml"] = d["cleaners"]["apps.yml"]; }),
              AllOf(StartsWith("cleaners: more.yml: rule "), HasSubstr("duplicate id, already defined in apps.yml")));
  // The protection loader names its own module in its messages.
  EXPECT_THAT(CheckError([](json::Value& d) { d["protect"]["core.yml"] = ""; }), StartsWith("protect: protect: "));
  // The capital B breaks the id pattern. Entries are counted from 1 in the message, so the first
  // is #1.
  EXPECT_EQ(CheckError([](json::Value& d) {
              d["purge"]["types.yml"] =
                  "- id: Bad\n  markers: [x]\n  artifacts: [y]\n  risk: safe\n  explain: {en: \"z\"}\n";
            }),
            "purge: types.yml: type #1 \"Bad\": id \"Bad\" must match ^[a-z0-9]+(-[a-z0-9]+)*$");
}

TEST(Versions, Compare) {
  struct Case {
    std::string a, b;
    int want;  // sign
  };
  // Parts are compared as numbers from the left: in 2026.11.8.1 against 2026.11.10, 8 is less than
  // 10 and the fourth part no longer matters. A missing part counts as 0, so 1.2 equals 1.2.0.
  std::vector<Case> cases = {
      {"2026.11.8.1", "2026.11.10", -1},
      {"2026.11.8.1", "2026.11.8.1.0", 0},
      {"2026.11.8.1", "2026.11.8.1", 0},
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"2", "10", -1},
      {"2026.12", "2026.11.8.1", 1},
      {"1.x", "1.0", 0},  // a part that is not a number counts as 0
      {"", "0.0", 0},
      {"1.+2", "1.2", 0},
  };
  // Reduces a result of any size to -1, 0 or 1, so the test relies on the sign alone: 5 gives 1 -
  // 0 = 1.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compareVersions(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and equal versions stay at 0.
    EXPECT_EQ(sign(compareVersions(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Versions, ProgramVersions) {
  struct Case {
    std::string version;
    std::string number;
    bool ok;
  };
  // One leading v is dropped and the text from the first - or + is cut, then the rest must be
  // dotted numbers. vv1.2 loses one v and comes back as v1.2 with ok false.
  std::vector<Case> numbers = {
      {"1.2.3", "1.2.3", true},
      {"v1.2.3-rc1", "1.2.3", true},
      {"1.4.0+build.7", "1.4.0", true},
      {"38ed4fd", "38ed4fd", false},
      {"dev", "dev", false},
      {"vv1.2", "v1.2", false},
      {"", "", false},
      {"1.2.3.4.5", "1.2.3.4.5", false},
  };
  for (const Case& c : numbers) {
    auto [number, ok] = kirvNumber(c.version);
    EXPECT_EQ(number, c.number) << c.version;
    EXPECT_EQ(ok, c.ok) << c.version;
  }

  struct AtLeast {
    std::string version, min;
    bool want;
  };
  // A release candidate counts as its release because the suffix is cut: v1.2.3-rc1 meets 1.2.3
  // but not 1.2.4. 1.10.0 meets 1.9 since 10 is more than 9.
  std::vector<AtLeast> cases = {
      {"38ed4fd", "999.0", true},  // a commit id passes every minimum
      {"dev", "1.0", true},       {"v1.2.3-rc1", "1.2.3", true}, {"v1.2.3-rc1", "1.2.4", false},
      {"1.2.3", "1.2.3.0", true}, {"1.2.2", "1.2.3", false},     {"1.10.0", "1.9", true},
  };
  for (const AtLeast& c : cases) EXPECT_EQ(kirvAtLeast(c.version, c.min), c.want) << c.version << " >= " << c.min;
}

}  // namespace
}  // namespace kirv::rulesupdate
