/*
 * Reads cleanup rules from YAML files, refuses a malformed one with an error that names the
 * problem, and writes rules as JSON. Load walks the tree and has each rule file decoded through
 * the YAML Decode overloads, then passes each rule to Validate before it records the id. Validate
 * stops at the first failure and leaves ids, paths, versions and conditions to the helpers in the
 * unnamed namespace. No state outlives a call: the table of ids seen so far is local to Load.
 */
#include "rules/rules.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "base/glob.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace kirv::rules {
namespace {

// The pattern an id's error shows; validID is what it says. Compiling it as
// a regular expression at every start-up (every load checks every rule)
// cost more than loading all the built-in rules.
constexpr std::string_view idPatternText = R"(^[a-z0-9]+([._-][a-z0-9]+)*$)";

// Comparing ASCII ranges keeps the answer independent of the locale and well defined for the
// negative chars a UTF-8 byte can produce.
bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Runs of lower-case letters and digits joined by single ".", "_" or "-".
bool validID(std::string_view s) {
  // True while the last character was a letter or digit. A separator is accepted only then, which
  // refuses ".a" and "a..b"; returning it at the end refuses "" and "a.".
  bool afterRun = false;
  for (char c : s) {
    if (lowerOrDigit(c)) {
      afterRun = true;
    } else if ((c == '.' || c == '_' || c == '-') && afterRun) {
      afterRun = false;
    } else {
      return false;
    }
  }
  return afterRun;
}

// Digits, then optionally "." and digits: "13" or "13.0".
bool validVersion(std::string_view s) {
  // Only the first dot splits, so "13.0.1" leaves "0.1" as the second part and fails on its dot.
  // "13." fails because a part may not be empty.
  const size_t dot = s.find('.');
  auto digits = [](std::string_view part) { return !part.empty() && std::all_of(part.begin(), part.end(), digit); };
  if (dot == std::string_view::npos) return digits(s);
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }

std::string q(std::string_view s) { return text::Quote(s); }

// The category error in Validate spells out these same words; change both together.
constexpr std::string_view categories[] = {"system", "logs", "browsers", "dev", "apps", "media"};

// The segments of a path pattern after "~/".
std::vector<std::string> segments(std::string_view p) {
  if (p.starts_with("~/")) p.remove_prefix(2);
  return text::Split(p, "/");
}

// Checks the shape of one pattern, for paths and excludes alike. The prefix is tested first
// because segments strips it without complaint when it is absent.
Status validatePath(std::string_view p) {
  if (!p.starts_with("~/")) return Fail(Error::New("must start with ~/"));
  if (path::HasNUL(p)) return Fail(Error::New("must not hold a NUL byte"));
  const std::vector<std::string> segs = segments(p);
  for (size_t i = 0; i < segs.size(); i++) {
    const std::string& seg = segs[i];
    if (seg.empty()) return Fail(Error::New("has an empty segment"));
    // A ".." would climb back out of the folders before it, yet literalSegments would count it as
    // one more folder of depth.
    if (seg == "..") return Fail(Error::New("must not contain a \"..\" segment"));
    // "~/./Library/*" would count as two folders deep and mean ~/Library/*.
    if (seg == ".") return Fail(Error::New("must not contain a \".\" segment"));
    // A final "**" is accepted here and skips the glob check below; any other segment holding
    // "**", such as "a**", is refused after this block.
    if (seg == "**") {
      if (i + 1 != segs.size()) return Fail(Error::New("** is only allowed as the final segment"));
      continue;
    }
    if (seg.find("**") != std::string::npos) return Fail(Error::New("** must be a whole segment"));
    if (auto st = glob::ValidatePattern(seg); !st)
      return Fail(st.error().Wrapf("segment {} is not a valid glob", q(seg)));
  }
  return Ok();
}

// Folders below ~ before the first segment with a wildcard.
int literalSegments(std::string_view p) {
  int n = 0;
  for (const std::string& seg : segments(p)) {
    if (seg.find_first_of("*?[") != std::string::npos) break;
    n++;
  }
  return n;
}

// The age is parsed first, so a bad age is reported even when both fields are set.
Status validateCondition(const Condition& c) {
  if (!c.ModifiedWithin.empty()) KIRV_TRY(ParseAge(c.ModifiedWithin));
  // Counts the fields that are set: 0 is an empty condition and 2 an ambiguous one. A process name
  // of spaces counts as set here and is refused by the blank test below.
  int set = (c.ProcessRunning.empty() ? 0 : 1) + (c.ModifiedWithin.empty() ? 0 : 1);
  if (set != 1) return Fail(Error::New("must set exactly one of process_running or modified_within"));
  if (!c.ProcessRunning.empty() && blank(c.ProcessRunning)) return Fail(Error::New("process_running is blank"));
  return Ok();
}

}  // namespace

// The enumerators of RiskNames double as the ranks, so reordering them would change this result
// and the range test in Validate.
int RiskRank(const Risk& risk) {
  if (std::optional<Risk::Value> known = risk.Known()) return *known;
  return 3;
}

bool Reserved(std::string_view id) {
  for (std::string_view s : ReservedSources)
    if (id == s) return true;
  if (id == "purge") return true;
  // The size test makes id[5] readable. "purge.node" is reserved, while "purger" is not, because
  // its sixth character is no separator.
  if (id.starts_with("purge") && id.size() > 5) {
    char c = id[5];
    return c == '.' || c == ':' || c == '_' || c == '-';
  }
  return false;
}

// The order of the checks decides which problem a rule with several is reported for. Later checks
// also lean on earlier ones, as the depth count does on a well-formed path.
Status Validate(const Rule& r) {
  if (!validID(r.ID)) return Fail(Error::Newf("id {} must match {}", q(r.ID), idPatternText));
  if (Reserved(r.ID))
    return Fail(Error::Newf("id {} is reserved: it is the source of a dedicated command's items", q(r.ID)));
  bool known = false;
  for (std::string_view c : categories) known = known || r.Category == c;
  if (!known)
    return Fail(Error::Newf("category {} is not one of system, logs, browsers, dev, apps, media", q(r.Category)));
  if (r.Paths.empty()) return Fail(Error::New("paths is empty"));
  for (const std::string& p : r.Paths) {
    // This must pass before the segments are counted: "." or empty segments would otherwise add
    // depth that the pattern does not have.
    if (auto st = validatePath(p); !st) return Fail(st.error().Wrapf("path {}", q(p)));
    if (int n = literalSegments(p); n < 2)
      return Fail(Error::Newf(
          "path {} is too broad: needs at least 2 folders below ~ before the first wildcard, has {}", q(p), n));
  }
  // Excludes get no depth check: a broad one only leaves more files out of the matches.
  for (const std::string& p : r.Exclude)
    if (auto st = validatePath(p); !st) return Fail(st.error().Wrapf("exclude {}", q(p)));
  // Known risks rank 0 to 2, so anything above is text that is not in RiskNames.
  if (RiskRank(r.Risk) > 2) return Fail(Error::Newf("risk {} is not one of safe, moderate, risky", q(r.Risk.Text())));
  if (!r.Regenerates.has_value()) return Fail(Error::New("regenerates is missing"));
  // Only the English text is required; other languages are accepted without a look at their
  // content.
  auto en = r.Explain.find("en");
  if (en == r.Explain.end() || blank(en->second)) return Fail(Error::New("explain.en is missing"));
  // The command must agree with the action both ways: forbidden for quarantine, required for
  // official_command. Paths are required for either, as they were checked above.
  if (r.Action == kQuarantine) {
    if (!r.Command.empty()) return Fail(Error::New("command is only for action official_command"));
  } else if (r.Action == kOfficialCommand) {
    if (r.Command.empty() || blank(r.Command[0])) return Fail(Error::New("action official_command needs a command"));
  } else {
    return Fail(Error::Newf("action {} is not one of quarantine, official_command", q(r.Action.Text())));
  }
  for (size_t i = 0; i < r.ProtectIf.size(); i++)
    if (auto st = validateCondition(r.ProtectIf[i]); !st) return Fail(st.error().Wrapf("protect_if #{}", i + 1));
  if (blank(r.Fixture)) return Fail(Error::New("fixture is missing"));
  // Refusing both slashes, "." and ".." leaves a name that stands for one folder directly inside
  // its parent.
  if (r.Fixture.find_first_of("/\\") != std::string::npos || r.Fixture == "." || r.Fixture == "..")
    return Fail(Error::Newf("fixture {} must be a plain folder name", q(r.Fixture)));
  if (!r.MinMacOS.empty() && !validVersion(r.MinMacOS))
    return Fail(Error::Newf("min_macos {} must look like 13 or 13.0", q(r.MinMacOS)));
  return Ok();
}

Result<Duration> ParseAge(std::string_view s) {
  auto invalid = [&] { return Fail(Error::Newf("invalid age {}", q(s))); };
  // The shortest age is one digit and a unit. This also makes num[0] below readable.
  if (s.size() < 2) return invalid();
  // The number as Go's strconv.Atoi reads it: an optional sign, then digits
  // that fit 64 bits; a negative age is refused.
  std::string_view num = s.substr(0, s.size() - 1);
  bool negative = false;
  // "+3d" reads as 3 days. "-0d" passes as zero, while "-3d" is refused once the number is known.
  if (num[0] == '+' || num[0] == '-') {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  // Needed although from_chars parses the digits: it accepts a minus sign of its own, so "+-3d"
  // would otherwise slip through as a negative age.
  if (num.empty() || num.find_first_not_of("0123456789") != std::string_view::npos) return invalid();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // A number too large for 64 bits ends here, as from_chars reports it out of range. It gets the
  // plain "invalid age" text, not "too long".
  if (ec != std::errc() || end != num.data() + num.size()) return invalid();
  if (negative && n != 0) return invalid();
  int64_t unit = 0;
  switch (s.back()) {
    case 'm': unit = int64_t{60}; break;
    case 'h': unit = int64_t{60} * 60; break;
    case 'd': unit = int64_t{24} * 60 * 60; break;
    case 'w': unit = int64_t{7} * 24 * 60 * 60; break;
    default: return Fail(Error::Newf("invalid age {}: use m, h, d or w", q(s)));
  }
  // Dividing the maximum avoids the very overflow being tested for. For weeks the limit is 15250:
  // "15250w" still fits in nanoseconds and "15251w" is refused.
  constexpr int64_t second = 1'000'000'000;
  // A wrapped count would turn a long protection into a short or negative one.
  if (n > std::numeric_limits<int64_t>::max() / (unit * second))
    return Fail(Error::Newf("invalid age {}: too long", q(s)));
  return Duration(n * unit * second);
}

// An error returned by the callback reaches the caller through KIRV_TRY, and the rules gathered so
// far are dropped with it.
Result<std::vector<Rule>> Load(const FileTree& tree) {
  std::vector<Rule> all;
  std::unordered_map<std::string, std::string> first_file;
  KIRV_TRY(tree.Walk(".", [&](const std::string& file, bool is_dir) -> Status {
    // The extension must match exactly, so a ".yaml" file is passed over without an error.
    if (is_dir || path::Ext(file) != ".yml") return Ok();
    std::vector<Rule> rules;
    if (auto st = yaml::UnmarshalFile(tree, file, &rules); !st) return Fail(st.error().Wrap(file));
    for (size_t i = 0; i < rules.size(); i++) {
      Rule& r = rules[i];
      if (auto st = Validate(r); !st) return Fail(st.error().Wrapf("{}: rule #{} {}", file, i + 1, q(r.ID)));
      // emplace leaves an existing entry alone, so it->second is the file that defined the id
      // first. Two equal ids in one file collide as well, and the message then names that file
      // twice.
      auto [it, fresh] = first_file.emplace(r.ID, file);
      if (!fresh)
        return Fail(Error::Newf("{}: rule {}: duplicate id, already defined in {}", file, q(r.ID), it->second));
      // Moved last, since the error messages above still read r.ID.
      all.push_back(std::move(r));
    }
    return Ok();
  }));
  return all;
}

json::Value ToJSON(const Condition& c) {
  json::Value v = json::Value::object();
  if (!c.ProcessRunning.empty()) v["process_running"] = c.ProcessRunning;
  if (!c.ModifiedWithin.empty()) v["modified_within"] = c.ModifiedWithin;
  return v;
}

json::Value ToJSON(const Rule& r) {
  json::Value v = json::Value::object();
  v["id"] = r.ID;
  v["category"] = r.Category;
  if (!r.App.empty()) v["app"] = r.App;
  v["paths"] = r.Paths;
  if (!r.Exclude.empty()) v["exclude"] = r.Exclude;
  v["risk"] = r.Risk;
  // The key is written even when the value is absent, as null, so a reader can tell missing from
  // false.
  v["regenerates"] = r.Regenerates.has_value() ? json::Value(*r.Regenerates) : json::Value(nullptr);
  json::Value explain = json::Value::object();
  // The map is sorted by language code, which keeps the output the same from run to run.
  for (const auto& [lang, text] : r.Explain) explain[lang] = text;
  v["explain"] = std::move(explain);
  if (!r.ProtectIf.empty()) {
    json::Value conds = json::Value::array();
    for (const Condition& c : r.ProtectIf) conds.push_back(ToJSON(c));
    v["protect_if"] = std::move(conds);
  }
  v["action"] = r.Action;
  if (!r.Command.empty()) v["command"] = r.Command;
  if (!r.MinMacOS.empty()) v["min_macos"] = r.MinMacOS;
  v["fixture"] = r.Fixture;
  return v;
}

// Both keys are optional because ToJSON leaves the unset one out. The rule that exactly one is set
// belongs to validateCondition and is not applied here.
Status Decode(const json::Value& v, const std::string& path, Condition* out) {
  json::ObjectReader r = KIRV_TRY(json::ObjectReader::Open(v, path));
  KIRV_TRY(r.Optional("process_running", &out->ProcessRunning));
  KIRV_TRY(r.Optional("modified_within", &out->ModifiedWithin));
  return r.Done();
}

// The pointer only selects the overload and is never read, so null will do.
std::string TypeName(const Condition*) { return "condition"; }
std::string TypeName(const Rule*) { return "rule"; }

Status Decode(const yaml::Node& n, Condition* out) {
  return yaml::DecodeMapping(
      n, "condition",
      {yaml::Field("process_running", &out->ProcessRunning), yaml::Field("modified_within", &out->ModifiedWithin)});
}

// Only fills in the fields; required ones and their values are left to Validate. Decoding refuses
// unknown keys, so a new member of Rule needs an entry here before a file can use it, and one in
// ToJSON to be written out.
Status Decode(const yaml::Node& n, Rule* out) {
  return yaml::DecodeMapping(n, "rule",
                             {
                                 yaml::Field("id", &out->ID),
                                 yaml::Field("category", &out->Category),
                                 yaml::Field("app", &out->App),
                                 yaml::Field("paths", &out->Paths),
                                 yaml::Field("exclude", &out->Exclude),
                                 yaml::Field("risk", &out->Risk),
                                 yaml::Field("regenerates", &out->Regenerates),
                                 yaml::Field("explain", &out->Explain),
                                 yaml::Field("protect_if", &out->ProtectIf),
                                 yaml::Field("action", &out->Action),
                                 yaml::Field("command", &out->Command),
                                 yaml::Field("min_macos", &out->MinMacOS),
                                 yaml::Field("fixture", &out->Fixture),
                             });
}

}  // namespace kirv::rules
