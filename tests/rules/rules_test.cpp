/*
 * Checks cleanup rules from their single fields up to whole trees of YAML files, and the JSON they
 * are written as. The validation tests start from one rule that passes, change a field and compare
 * the complete error message, so a reworded message must be changed here too. The loading tests
 * build YAML texts from one template and load them through an in-memory file tree; the line
 * numbers they expect depend on the template's length. Ages, risk ranks and reserved names are
 * tested directly, mostly at the values where the answer changes.
 */
#include "rules/rules.hpp"

#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kirv::rules {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The rule the validation tests start from. It must pass every check: a second fault in it could
// be reported in place of the one a case puts in. It is returned by value, so changes in one case
// don't reach the next.
Rule Valid() {
  Rule r;
  r.ID = "xcode.derived-data";
  r.Category = "dev";
  r.Paths = {"~/Library/Developer/Xcode/DerivedData/**"};
  r.Risk = rules::kModerate;
  r.Regenerates = true;
  r.Explain = {{"en", "Build output."}};
  r.ProtectIf = {Condition{"Xcode", ""}};
  r.Action = rules::kQuarantine;
  r.Fixture = "xcode-derived-data";
  return r;
}

TEST(Validate, AValidRulePasses) {
  EXPECT_TRUE(Validate(Valid()));
  Rule r = Valid();
  r.Regenerates = false;  // present and false is fine
  // The second exclude has one folder before its wildcard, which would be too broad for a path.
  // Excludes have no such minimum, since they only narrow a rule.
  r.Exclude = {"~/Library/Developer/Xcode/DerivedData/keep", "~/x/**"};
  r.MinMacOS = "13.0";
  r.App = "anything at all";
  r.ProtectIf.push_back(Condition{"", "3d"});
  EXPECT_TRUE(Validate(r)) << Validate(r).error().Message();
  // The action and the command change together: this action needs a command, and quarantine
  // refuses one.
  r.Action = rules::kOfficialCommand;
  r.Command = {"go", "clean", "-cache"};
  EXPECT_TRUE(Validate(r));
}

// One case per message, in the order the checks run.
TEST(Validate, EveryMessage) {
  // The change is applied to a fresh valid rule, and want is the complete message, not a part of
  // it.
  struct Case {
    std::string name;
    std::function<void(Rule&)> change;
    std::string want;
  };
  // Validate reports a single problem, so the order matters where a case breaks two rules at once.
  // The raw strings let the quotes and backslashes stand as they appear in the message.
  const Case cases[] = {
      {"id pattern", [](Rule& r) { r.ID = "Xcode..data"; },
       R"(id "Xcode..data" must match ^[a-z0-9]+([._-][a-z0-9]+)*$)"},
      {"empty id", [](Rule& r) { r.ID = ""; }, R"(id "" must match ^[a-z0-9]+([._-][a-z0-9]+)*$)"},
      {"reserved id", [](Rule& r) { r.ID = "trash"; },
       R"(id "trash" is reserved: it is the source of a dedicated command's items)"},
      {"reserved purge id", [](Rule& r) { r.ID = "purge.x"; },
       R"(id "purge.x" is reserved: it is the source of a dedicated command's items)"},
      {"category", [](Rule& r) { r.Category = "cache"; },
       R"(category "cache" is not one of system, logs, browsers, dev, apps, media)"},
      {"no paths", [](Rule& r) { r.Paths.clear(); }, "paths is empty"},
      {"path not under home", [](Rule& r) { r.Paths = {"/tmp/x"}; }, R"(path "/tmp/x": must start with ~/)"},
      {"home alone", [](Rule& r) { r.Paths = {"~/"}; }, R"(path "~/": has an empty segment)"},
      {"NUL byte", [](Rule& r) { r.Paths = {std::string("~/.ssh\0", 7)}; },
       R"(path "~/.ssh\x00": must not hold a NUL byte)"},
      {"double slash", [](Rule& r) { r.Paths = {"~/a//b"}; }, R"(path "~/a//b": has an empty segment)"},
      {"trailing slash", [](Rule& r) { r.Paths = {"~/a/b/"}; }, R"(path "~/a/b/": has an empty segment)"},
      {"dot dot", [](Rule& r) { r.Paths = {"~/a/../b/c"}; }, R"(path "~/a/../b/c": must not contain a ".." segment)"},
      {"dot", [](Rule& r) { r.Paths = {"~/./Library/*"}; }, R"(path "~/./Library/*": must not contain a "." segment)"},
      {"double star in the middle", [](Rule& r) { r.Paths = {"~/x/**/y"}; },
       R"(path "~/x/**/y": ** is only allowed as the final segment)"},
      {"double star in a name", [](Rule& r) { r.Paths = {"~/x/a**"}; },
       R"(path "~/x/a**": ** must be a whole segment)"},
      {"bad glob", [](Rule& r) { r.Paths = {"~/x/[a"}; },
       R"(path "~/x/[a": segment "[a" is not a valid glob: syntax error in pattern)"},
      {"too broad", [](Rule& r) { r.Paths = {"~/Library"}; },
       R"(path "~/Library" is too broad: needs at least 2 folders below ~ before the first wildcard, has 1)"},
      {"too broad with a wildcard", [](Rule& r) { r.Paths = {"~/Library/*"}; },
       R"(path "~/Library/*" is too broad: needs at least 2 folders below ~ before the first wildcard, has 1)"},
      {"too broad, second path", [](Rule& r) { r.Paths.push_back("~/L?brary/Caches"); },
       R"(path "~/L?brary/Caches" is too broad: needs at least 2 folders below ~ before the first wildcard, has 0)"},
      {"exclude",
       [](Rule& r) {
         // The first exclude is valid, so the message has to name the entry at fault and not just
         // the first one.
         r.Exclude = {"~/ok/fine", "Library/x"};
       },
       R"(exclude "Library/x": must start with ~/)"},
      {"exclude dot", [](Rule& r) { r.Exclude = {"~/a/./b"}; }, R"(exclude "~/a/./b": must not contain a "." segment)"},
      {"risk", [](Rule& r) { r.Risk = rules::Risk::Parse("low"); },
       R"(risk "low" is not one of safe, moderate, risky)"},
      {"regenerates", [](Rule& r) { r.Regenerates.reset(); }, "regenerates is missing"},
      {"explain en missing",
       [](Rule& r) {
         // A text in another language doesn't stand in for the English one.
         r.Explain = {{"de", "Text"}};
       },
       "explain.en is missing"},
      {"explain en blank",
       [](Rule& r) {
         // U+3000 is the ideographic space, so blank covers Unicode white space and not only
         // ASCII.
         r.Explain = {{"en", " \t\u3000"}};
       },
       "explain.en is missing"},
      {"command with quarantine", [](Rule& r) { r.Command = {"rm"}; }, "command is only for action official_command"},
      {"official without command",
       [](Rule& r) {
         // The list isn't empty, but its first word, the program to run, is blank. That counts as
         // having no command.
         r.Action = rules::kOfficialCommand;
         r.Command = {" ", "x"};
       },
       "action official_command needs a command"},
      {"action", [](Rule& r) { r.Action = rules::Action::Parse("delete"); },
       R"(action "delete" is not one of quarantine, official_command)"},
      {"condition with both",
       [](Rule& r) {
         // Added behind the condition the valid rule already has, so it is reported as #2:
         // conditions are numbered from 1.
         r.ProtectIf.push_back(Condition{"Xcode", "3d"});
       },
       "protect_if #2: must set exactly one of process_running or modified_within"},
      {"condition with neither", [](Rule& r) { r.ProtectIf = {Condition{}}; },
       "protect_if #1: must set exactly one of process_running or modified_within"},
      {"condition age first",
       [](Rule& r) {
         // This condition also sets both fields, yet the bad age is what gets reported, so the age
         // is checked before the count of fields.
         r.ProtectIf = {Condition{"Xcode", "3x"}};
       },
       R"(protect_if #1: invalid age "3x": use m, h, d or w)"},
      {"condition blank",
       [](Rule& r) {
         // Two spaces are not the same as an unset field: the name counts as given and is then
         // refused as blank.
         r.ProtectIf = {Condition{"  ", ""}};
       },
       "protect_if #1: process_running is blank"},
      {"fixture missing", [](Rule& r) { r.Fixture = " "; }, "fixture is missing"},
      {"fixture slash", [](Rule& r) { r.Fixture = "a/b"; }, R"(fixture "a/b" must be a plain folder name)"},
      {"fixture backslash", [](Rule& r) { r.Fixture = "a\\b"; }, R"(fixture "a\\b" must be a plain folder name)"},
      {"fixture dots", [](Rule& r) { r.Fixture = ".."; }, R"(fixture ".." must be a plain folder name)"},
      {"min_macos", [](Rule& r) { r.MinMacOS = "13.0.1"; }, R"(min_macos "13.0.1" must look like 13 or 13.0)"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no earlier change is left in it.
    Rule r = Valid();
    c.change(r);
    auto st = Validate(r);
    // Must stop the test here, because the next line reads the error, which is there only after a
    // failure.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

// The id and min_macos checks accept exactly what their patterns match.
TEST(Validate, IdAndVersionChecksAreTheirPatterns) {
  // The two patterns serve as the reference answer. Validate has to agree with them on every text
  // below, both the accepted and the refused ones.
  const RE2 id(R"(^[a-z0-9]+([._-][a-z0-9]+)*$)");
  const RE2 version(R"(^[0-9]+(\.[0-9]+)?$)");
  // Mostly near misses: separators at the ends or doubled, capitals, a trailing newline, signs, an
  // exponent, and a digit that is not ASCII.
  const std::string_view texts[] = {
      "a",       "xcode.derived-data",
      "a.b_c-d", "a1.2b",
      "9",       "ab_cd9",
      "z-9.x_0", "",
      ".",       "a.",
      ".a",      "a..b",
      "a._b",    "a-",
      "a__b",    "A",
      "a b",     "a/b",
      "é",       "a\nb",
      "a\n",     "13",
      "13.0",    "0",
      "00.00",   "13.",
      ".13",     "13.0.1",
      "1..3",    "13a",
      "٣",       "13 ",
      "-1",      "+1",
      "1e3",
  };
  // Bytes a hostile bundle could carry: NUL and invalid UTF-8.
  const std::string_view hostile[] = {std::string_view("a\0b", 3), std::string_view("1\0", 2), "\xff", "a\xc3"};
  // The views keep their explicit lengths when copied, so the texts with a NUL inside are tested
  // whole and not cut at it.
  std::vector<std::string_view> all(std::begin(texts), std::end(texts));
  all.insert(all.end(), std::begin(hostile), std::end(hostile));
  for (std::string_view t : all) {
    Rule r = Valid();
    r.ID = std::string(t);
    auto st = Validate(r);
    // Only a message that starts with "id " counts as a refusal of the id, so another check
    // failing would not matter. The message for reserved ids starts the same way, so a text added
    // to the list must not be a reserved name.
    EXPECT_EQ(st || !st.error().Message().starts_with("id "), RE2::FullMatch(t, id)) << "id " << t;
    r = Valid();
    r.MinMacOS = std::string(t);
    st = Validate(r);
    // An empty min_macos means that none is set and is valid, although the pattern itself needs at
    // least one digit.
    EXPECT_EQ(bool(st), t.empty() || RE2::FullMatch(t, version)) << "min_macos " << t;
  }
}

TEST(Validate, BreadthCountsLiteralFolders) {
  // Each path has exactly two literal folders at the least allowed breadth or without a wildcard
  // at all. In "~/a/b/[c]" the folders a and b count and [c] doesn't, and a hidden folder such as
  // .npm counts like any other.
  const std::string ok[] = {"~/Library/Caches/*", "~/.npm/_cacache", "~/Library/Caches", "~/a/b/[c]",
                            "~/Library/Logs/**"};
  for (const std::string& p : ok) {
    Rule r = Valid();
    r.Paths = {p};
    EXPECT_TRUE(Validate(r)) << p;
  }
}

// Dedicated sources are reserved as whole words only, while purge also reserves what follows it
// after a separator.
TEST(Reserved, DedicatedSourcesAndPurge) {
  // The count makes adding or removing a reserved source a deliberate change in two places.
  EXPECT_EQ(ReservedSources.size(), 14u);
  for (std::string_view s : ReservedSources) EXPECT_TRUE(Reserved(s)) << s;
  // After "purge" a colon, dot, underscore or hyphen keeps the name reserved.
  for (const char* id : {"purge", "purge:git-worktree", "purge.x", "purge_y", "purge-z"}) {
    EXPECT_TRUE(Reserved(id)) << id;
  }
  // A letter straight after "purge" makes another word, and "trash.cache" is free although "trash"
  // alone is not.
  for (const char* id : {"purger", "purges.x", "trash.cache", "xpurge", "", "large2"}) EXPECT_FALSE(Reserved(id)) << id;
}

TEST(RiskRank, Order) {
  EXPECT_EQ(RiskRank(Risk::Parse("safe")), 0);
  EXPECT_EQ(RiskRank(Risk::Parse("moderate")), 1);
  EXPECT_EQ(RiskRank(Risk::Parse("risky")), 2);
  // Names are matched with their case. A risk that isn't known ranks 3, above risky, so a limit on
  // the rank can't let it through as if it were harmless.
  EXPECT_EQ(RiskRank(Risk::Parse("Safe")), 3);
  EXPECT_EQ(RiskRank(Risk::Parse("")), 3);
  EXPECT_EQ(RiskRank(Risk()), 3);
}

TEST(ParseAge, Ages) {
  // A plus sign and leading zeros are accepted, and so is an age of zero. The last four are the
  // largest whole counts of each unit: 2^63 nanoseconds are about 106,751.99 days, so 106751d fits
  // and 106752d doesn't.
  const std::pair<std::string, Duration> ok[] = {
      {"3d", 72h},
      {"0m", 0min},
      {"90m", 90min},
      {"12h", 12h},
      {"2w", 14 * 24h},
      {"+5m", 5min},
      {"007h", 7h},
      // The longest ages that still fit 64-bit nanoseconds.
      {"153722867m", 153722867min},
      {"2562047h", 2562047h},
      {"106751d", 106751 * 24h},
      {"15250w", 15250 * 7 * 24h},
  };
  for (const auto& [text, want] : ok) {
    auto r = ParseAge(text);
    ASSERT_TRUE(r) << text << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << text;
  }
  // There are three kinds of message: a last character that is no unit, a number that can't be
  // read, and an age that is too long. The number with twenty nines doesn't fit 64 bits and so
  // can't be read, while 9223372036854775807 does fit and fails only once it is turned into weeks.
  const std::pair<std::string, std::string> bad[] = {
      {"10", R"(invalid age "10": use m, h, d or w)"},
      {"2W", R"(invalid age "2W": use m, h, d or w)"},
      {"3s", R"(invalid age "3s": use m, h, d or w)"},
      {"d", R"(invalid age "d")"},
      {"", R"(invalid age "")"},
      {"-1d", R"(invalid age "-1d")"},
      {"1.5h", R"(invalid age "1.5h")"},
      {" 1d", R"(invalid age " 1d")"},
      {"+d", R"(invalid age "+d")"},
      {"x3d", R"(invalid age "x3d")"},
      {"99999999999999999999d", R"(invalid age "99999999999999999999d")"},
      // Ages whose nanoseconds would wrap: a protection must not shrink.
      {"153722868m", R"(invalid age "153722868m": too long)"},
      {"2562048h", R"(invalid age "2562048h": too long)"},
      {"106752d", R"(invalid age "106752d": too long)"},
      {"15251w", R"(invalid age "15251w": too long)"},
      {"9223372036854775807w", R"(invalid age "9223372036854775807w": too long)"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseAge(text);
    ASSERT_FALSE(r) << text;
    // Compared in full, because the message tells the three kinds of failure apart.
    EXPECT_EQ(r.error().Message(), want);
  }
}

const char ruleYAML[] = R"(- id: "a.one"
  category: "dev"
  paths: ["~/Library/Caches/one"]
  risk: "safe"
  regenerates: true
  explain: {en: "One."}
  action: "quarantine"
  fixture: "a-one"
)";

// Gives the template another id and appends extra to the same rule. Extra must be indented by two
// spaces and end in a newline, or it would not belong to this rule or would run into the next one
// when texts are joined.
std::string RuleYAML(std::string_view id, std::string_view extra = "") {
  std::string s = ruleYAML;
  // Replaces the 5 characters of "a.one". The fixture "a-one" is spelled with a hyphen and stays,
  // which is fine since Validate doesn't compare it with the id.
  s.replace(s.find("a.one"), 5, id);
  return s + std::string(extra);
}

// An error in building the tree comes back the same way as one from Load, so a test sees either of
// them in the result.
Result<std::vector<Rule>> LoadFiles(const std::map<std::string, std::string>& files) {
  FileTree tree = KIRV_TRY(FileTree::FromFiles(files));
  return Load(tree);
}

std::vector<std::string> IDs(const std::vector<Rule>& rules) {
  std::vector<std::string> ids;
  for (const Rule& r : rules) ids.push_back(r.ID);
  return ids;
}

TEST(Load, ReadsEveryYmlFileInWalkOrder) {
  // The files that must be skipped hold text that is broken or no rule list, so reading one would
  // fail the load. The suffix is matched with its case: "b.yaml" and "c.YML" are left alone. Files
  // that are empty or hold only a comment add no rules, and what follows the first document of a
  // file is ignored.
  auto r = LoadFiles({
      {"a.yml", "# only a comment\n"},
      {"README.md", "- not: yaml rules\n"},
      {"b.yaml", "nonsense: ["},
      {"c.YML", "nonsense: ["},
      {"empty.yml", ""},
      {"x/y/deep.yml", RuleYAML("deep.rule")},
      {"x.yml", RuleYAML("x.rule")},
      {"m.yml", RuleYAML("m.first") + RuleYAML("m.second") + "---\n- this: is ignored\n"},
  });
  ASSERT_TRUE(r) << r.error().Message();
  // Folder "x" comes before "x.yml" (names in byte order, each folder's
  // contents right after it).
  EXPECT_THAT(IDs(*r), ElementsAre("m.first", "m.second", "deep.rule", "x.rule"));
  const Rule& first = (*r)[0];
  EXPECT_THAT(first.Paths, ElementsAre("~/Library/Caches/one"));
  EXPECT_EQ(first.Regenerates, std::optional<bool>(true));
  EXPECT_EQ(first.Explain.at("en"), "One.");
}

TEST(Load, FailsAsAWhole) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      // The second rule with a key the record does not define: the YAML
      // reader's error with its line, behind the file's path.
      {{{"ok.yml", RuleYAML("ok.rule")}, {"sub/bad.yml", RuleYAML("b.one") + RuleYAML("b.two", "  size: 3\n")}},
       "sub/bad.yml: yaml: line 17: field size not found in type rule"},
      {{{"bad.yml", RuleYAML("b.one", "  paths: [\"~/a/b\"]\n")}},
       "bad.yml: yaml: line 9: mapping key \"paths\" already defined at line 3"},
      {{{"bad.yml", RuleYAML("b.one", "  command: go clean\n")}},
       "bad.yml: yaml: line 9: cannot unmarshal !!str `go clean` into []string"},
      {{{"bad.yml", RuleYAML("b.one", "  protect_if: [{process_running: [a]}]\n")}},
       "bad.yml: yaml: line 9: cannot unmarshal !!seq into string"},
      {{{"bad.yml", "- id: [x]\n"}}, "bad.yml: yaml: line 1: cannot unmarshal !!seq into string"},
      {{{"bad.yml", "id: x\n"}}, "bad.yml: yaml: line 1: cannot unmarshal !!map into []rule"},
      // A rule that fails its checks: file, number, id, problem.
      {{{"v.yml", RuleYAML("v.one") + RuleYAML("V.Two")}},
       R"(v.yml: rule #2 "V.Two": id "V.Two" must match ^[a-z0-9]+([._-][a-z0-9]+)*$)"},
      // The same id in two files: the later file names the earlier one.
      {{{"a.yml", RuleYAML("same.id")}, {"z/b.yml", RuleYAML("other") + RuleYAML("same.id")}},
       R"(z/b.yml: rule "same.id": duplicate id, already defined in a.yml)"},
      {{{"a.yml", RuleYAML("same.id") + RuleYAML("same.id")}},
       R"(a.yml: rule "same.id": duplicate id, already defined in a.yml)"},
  };
  for (const auto& [files, want] : cases) {
    auto r = LoadFiles(files);
    // Even where other rules are valid, no partial list is returned.
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(Load, RegeneratesMustBePresent) {
  std::string without = ruleYAML;
  // The 20 characters are the whole line: two spaces, the 17 of "regenerates: true" and the
  // newline. Anything less would leave a broken line behind.
  without.erase(without.find("  regenerates: true\n"), 20);
  std::string empty = ruleYAML;
  // The key stays with no value, which YAML reads as null. That must count as missing, just like
  // the absent line.
  empty.replace(empty.find("regenerates: true"), 17, "regenerates:");
  std::string no = ruleYAML;
  // Some YAML readers take a plain no for false. Here it is a string, so the load fails in
  // decoding, before the rule's own checks.
  no.replace(no.find("regenerates: true"), 17, "regenerates: no");
  for (const std::string& text : {without, empty}) {
    auto r = LoadFiles({{"r.yml", text}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), R"(r.yml: rule #1 "a.one": regenerates is missing)");
  }
  auto r = LoadFiles({{"r.yml", no}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "r.yml: yaml: line 5: cannot unmarshal !!str `no` into bool");
  std::string f = ruleYAML;
  f.replace(f.find("regenerates: true"), 17, "regenerates: false");
  r = LoadFiles({{"r.yml", f}});
  ASSERT_TRUE(r) << r.error().Message();
  // False has to arrive as a set value. Were it mixed up with unset, this rule would be refused as
  // missing the key.
  EXPECT_EQ((*r)[0].Regenerates, std::optional<bool>(false));
}

TEST(Load, EmptyTree) {
  // No files is not an error: the result is an empty list.
  auto r = Load(FileTree());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(Json, RuleKeysInOrderAndEmptyOptionalsLeftOut) {
  Rule r = Valid();
  // English is put in first, yet the output has "de" before "en": the languages are written in key
  // order.
  r.Explain = {{"en", "E"}, {"de", "D"}};
  r.ProtectIf = {Condition{"Xcode", ""}, Condition{"", "3d"}};
  // The encoded text is compared as a whole, so the order of the keys is tested too. App, exclude,
  // command and min_macos are empty here and must not appear.
  EXPECT_EQ(json::Encode(ToJSON(r)),
            R"({"id":"xcode.derived-data","category":"dev","paths":["~/Library/Developer/Xcode/DerivedData/**"],)"
            R"("risk":"moderate","regenerates":true,"explain":{"de":"D","en":"E"},)"
            R"("protect_if":[{"process_running":"Xcode"},{"modified_within":"3d"}],)"
            R"("action":"quarantine","fixture":"xcode-derived-data"})");
  r.App = "com.apple.dt.Xcode";
  r.Exclude = {"~/a/b"};
  // With no conditions left, the protect_if key must vanish and not turn into an empty list.
  r.ProtectIf.clear();
  r.Action = rules::kOfficialCommand;
  r.Command = {"go", "clean"};
  r.MinMacOS = "14";
  // False is a value and not an empty optional, so the key is still written.
  r.Regenerates = false;
  EXPECT_EQ(json::Encode(ToJSON(r)),
            R"({"id":"xcode.derived-data","category":"dev","app":"com.apple.dt.Xcode",)"
            R"("paths":["~/Library/Developer/Xcode/DerivedData/**"],"exclude":["~/a/b"],)"
            R"("risk":"moderate","regenerates":false,"explain":{"de":"D","en":"E"},)"
            R"("action":"official_command","command":["go","clean"],"min_macos":"14","fixture":"xcode-derived-data"})");
}

TEST(Json, ConditionRoundTripIsStrict) {
  auto v = json::Parse(R"([{"process_running":"Slack"},{"modified_within":"3d"}])");
  ASSERT_TRUE(v);
  std::vector<Condition> conds;
  // The name passed in becomes the start of the path in errors, as the unknown field further down
  // shows.
  auto st = json::Decode(*v, "protect_if", &conds);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0].ProcessRunning, "Slack");
  EXPECT_EQ(conds[1].ModifiedWithin, "3d");
  EXPECT_EQ(json::Encode(ToJSON(conds[0])), R"({"process_running":"Slack"})");
  // Encoding doesn't validate: a condition with neither field set is written as an empty object,
  // though Validate refuses such a condition.
  EXPECT_EQ(json::Encode(ToJSON(Condition{})), "{}");

  // The first field is known and valid, so the extra one alone must make the decoding fail. The
  // error gives its place in the list, counted from 0, unlike the protect_if numbers in Validate's
  // messages.
  v = json::Parse(R"([{"process_running":"Slack","pid":3}])");
  st = json::Decode(*v, "protect_if", &conds);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: unknown field "protect_if[0].pid")");
}

}  // namespace
}  // namespace kirv::rules
