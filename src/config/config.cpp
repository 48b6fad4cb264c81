#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "base/io.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "platform/fsops.hpp"
#include "protect/protect.hpp"

namespace kirv::config {
namespace {

// The template takes under 2 KB; a file of settings written by hand, with
// long lists of paths, stays far below this.
constexpr size_t maxFileBytes = size_t{1} << 20;

std::string q(std::string_view s) { return text::Quote(s); }

// The commented example that Init writes. Every setting is commented out,
// so the file means exactly the defaults until the user edits it.
constexpr std::string_view settingsTemplate =
    R"(# Kirv settings file (kirv.toml). Kirv only reads it, never writes it.
# Every setting below is commented out, so Kirv uses its default.
# To change a setting, remove the "# " in front of it.
# Check the result with: kirv config show

# Which items kirv clean selects:
#   "conservative"  safe items only
#   "standard"      safe and moderate items (the default)
#   "aggressive"    risky items too; the confirmation still lists everything
# --risk and --profile on the command line win over this setting.
# profile = "standard"

[quarantine]
# How long cleaned items stay in quarantine, where kirv undo can bring
# them back. At least 1d; units m, h, d, w.
# max_age = "7d"
# How much the quarantine may hold before its oldest runs are deleted.
# At least 1GB; units MB, GB, TB.
# max_size = "20GB"

[clean]
# Rules or categories that kirv clean never selects (nor does the
# scheduled clean). kirv clean titles each group with its rule id.
# exclude = ["xcode.derived-data", "browsers"]

[purge]
# The folders kirv purge searches when it is given none.
# roots = ["~/Projects"]
# Only take projects that were left untouched for at least this long.
# older_than = "30d"

[whitelist]
# Paths that Kirv never touches, on top of those in kirv whitelist list.
# They start with ~/ or /, and may use * globs.
# paths = ["~/Projects/keep-this"]
)";

// ---- ages and sizes ----

struct Unit {
  std::string_view name;
  int64_t value;
};

constexpr int64_t minuteNs = int64_t{60} * 1'000'000'000;
constexpr int64_t hourNs = 60 * minuteNs;
constexpr int64_t dayNs = 24 * hourNs;

constexpr Unit ageUnits[] = {{"m", minuteNs}, {"h", hourNs}, {"d", dayNs}, {"w", 7 * dayNs}};
constexpr Unit sizeUnits[] = {{"MB", 1'000'000}, {"GB", 1'000'000'000}, {"TB", 1'000'000'000'000}};

// A leading whole number and a unit from the table, multiplied. Nothing may
// wrap: a wrapped product could turn a huge age into a small or negative one
// and pass every range check after it.
Result<int64_t> splitNumber(std::string_view s, std::span<const Unit> units) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  if (i == 0 || i == s.size()) return Fail(Error::New("it must start with a whole number"));
  const std::string name = text::TrimSpace(s.substr(i));
  const Unit* u = nullptr;
  for (const Unit& cand : units)
    if (cand.name == name) u = &cand;
  if (u == nullptr) {
    std::vector<std::string_view> names;
    for (const Unit& cand : units) names.push_back(cand.name);
    std::sort(names.begin(), names.end());
    return Fail(Error::Newf("the unit must be one of {}", fmt::join(names, ", ")));
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + i, n);
  if (ec != std::errc() || end != s.data() + i || n > std::numeric_limits<int64_t>::max() / u->value)
    return Fail(Error::New("the number is too large"));
  return n * u->value;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The largest of day, hour and minute that divides d, and d counted in it.
std::pair<int64_t, std::string_view> ageUnit(Duration d) {
  const int64_t ns = d.count();
  if (ns % dayNs == 0) return {ns / dayNs, "day"};
  if (ns % hourNs == 0) return {ns / hourNs, "hour"};
  return {ns / minuteNs, "minute"};
}

// ---- the checking types of the file's values ----

Status profileValue(const std::string& v) {
  if (v == "conservative" || v == "standard" || v == "aggressive") return Ok();
  return Fail(Error::Newf("must be {}, {} or {}, not {}", q("conservative"), q("standard"), q("aggressive"), q(v)));
}

Result<Duration> retentionValue(const std::string& v) {
  Duration d = KIRV_TRY(ParseAge(v));
  if (d < MinMaxAge) return Fail(Error::Newf("must be at least 1d, not {}: undo needs time", q(v)));
  return d;
}

Result<int64_t> sizeValue(const std::string& v) {
  int64_t n = KIRV_TRY(ParseSize(v));
  if (n < MinMaxBytes) return Fail(Error::Newf("must be at least 1GB, not {}", q(v)));
  return n;
}

Status nameValue(const std::string& v) {
  if (text::TrimSpace(v).empty() || text::TrimSpace(v) != v)
    return Fail(Error::Newf("{} is not a rule id or category", q(v)));
  return Ok();
}

Status rootValue(const std::string& v) {
  if (path::HasNUL(v)) return Fail(Error::Newf("{}: a path cannot hold a NUL byte", q(v)));
  if (v == "~" || v.starts_with("~/") || v.starts_with("/")) return Ok();
  return Fail(Error::Newf("{}: use an absolute path or one starting with ~/", q(v)));
}

Status whitelistValue(const std::string& v) { return protect::CheckWhitelistEntry(v); }

// ---- reading the TOML ----

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

int lineOfNode(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// A value that failed its check, or had the wrong type: where and why.
struct Failure {
  int line;
  Error why;
};

Failure notText(const toml::node& n) {
  return Failure{lineOfNode(n), Error::Newf("must be a string, not {}", typeName(n.type()))};
}

// The text of a string node passed through check; a failure is kept with
// the line of the offending node.
template <typename T>
std::optional<Failure> decodeText(const toml::node& n, const std::function<Result<T>(const std::string&)>& check,
                                  T* out) {
  const auto* s = n.as_string();
  if (s == nullptr) return notText(n);
  auto v = check(s->get());
  if (!v) return Failure{lineOfNode(n), v.error()};
  *out = std::move(*v);
  return std::nullopt;
}

std::optional<Failure> decodeList(const toml::node& n, const std::function<Status(const std::string&)>& check,
                                  std::vector<std::string>* out) {
  const toml::array* a = n.as_array();
  if (a == nullptr)
    return Failure{lineOfNode(n), Error::Newf("must be an array of strings, not {}", typeName(n.type()))};
  std::vector<std::string> items;
  for (const toml::node& elem : *a) {
    const auto* s = elem.as_string();
    if (s == nullptr) return notText(elem);
    if (auto st = check(s->get()); !st) return Failure{lineOfNode(elem), st.error()};
    items.push_back(s->get());
  }
  *out = std::move(items);
  return std::nullopt;
}

// Where a key was defined, to put keys in file order.
struct Placed {
  std::string key;  // dotted
  const toml::node* node;
  toml::source_position pos;
};

// The tables of the layout and the keys each holds ("" is the top).
bool knownTable(std::string_view t) { return t == "quarantine" || t == "clean" || t == "purge" || t == "whitelist"; }

bool knownKey(std::string_view dotted) { return std::find(Keys.begin(), Keys.end(), dotted) != Keys.end(); }

std::string join(std::string_view table, std::string_view key) {
  return table.empty() ? std::string(key) : fmt::format("{}.{}", table, key);
}

// The line where a dotted key is set or its table begins, read from the text
// itself, or 0.
int lineOf(std::string_view data, std::string_view key) {
  std::string table;
  int n = 0;
  for (const std::string& raw : text::Split(data, "\n")) {
    n++;
    const std::string line = text::TrimSpace(raw);
    if (line.starts_with("[")) {
      std::string_view name(line);
      name = name.substr(0, name.find(']'));
      size_t b = name.find_first_not_of("[ \t");
      size_t e = name.find_last_not_of("[ \t");
      table = b == std::string_view::npos ? "" : std::string(name.substr(b, e - b + 1));
      if (table == key) return n;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    std::string k;
    for (char c : std::string_view(line).substr(0, eq))
      if (c != ' ' && c != '\t') k += c;
    if (join(table, k) == key) return n;
  }
  return 0;
}

// An undefined key for the message. Keys that toml++ made on the way to a
// deeper one ("color" of "[color.dark]") appear nowhere in the text, so the
// search goes down to the first key of the table that does.
Error unknownSetting(std::string_view name, std::string_view data, const Placed& top) {
  std::string key = top.key;
  const toml::node* node = top.node;
  for (;;) {
    if (int line = lineOf(data, key); line > 0)
      return Error::Newf("{}: line {}: unknown setting {}", name, line, q(key));
    const toml::table* t = node->as_table();
    if (t == nullptr || t->empty()) break;
    const toml::key* first = nullptr;
    for (const auto& [k, v] : *t)
      if (first == nullptr || before(k.source().begin, first->source().begin)) {
        first = &k;
        node = &v;
      }
    key = join(key, first->str());
  }
  return Error::Newf("{}: unknown setting {}", name, q(top.key));
}

Error readError(std::string_view name, const Failure& f, std::string_view key) {
  return f.why.Wrapf("{}: line {}: {}", name, f.line, key);
}

Result<toml::table> parseTOML(std::string_view name, std::string_view data) {
  // The reader throws; nothing beyond this function sees an exception.
  try {
    return toml::parse(data, name);
  } catch (const toml::parse_error& e) {
    std::string msg(e.description());
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return Fail(Error::Newf("{}: line {}: {}", name, e.source().begin.line, msg));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()).Wrap(name));
  }
}

}  // namespace

Config Defaults() { return Config{}; }

rules::Risk ProfileRisk(std::string_view profile) {
  if (profile == "conservative") return rules::kSafe;
  if (profile == "standard") return rules::kModerate;
  if (profile == "aggressive") return rules::kRisky;
  return {};
}

Status Config::CheckExclude(const std::vector<rules::Rule>& rs) const {
  for (const std::string& name : CleanExclude) {
    bool known =
        std::any_of(rs.begin(), rs.end(), [&](const rules::Rule& r) { return r.ID == name || r.Category == name; });
    if (!known) return Fail(Error::Newf("{}: [clean] exclude: no cleanup rule or category named {}", File, q(name)));
  }
  return Ok();
}

bool Config::Excluded(const rules::Rule& r) const {
  for (const std::string& name : CleanExclude)
    if (name == r.ID || name == r.Category) return true;
  return false;
}

Result<SettingsPath> Path(const env::Env& e) {
  if (e.ConfigFile.empty() || e.ConfigFile[0] != '/') {
    if (e.ConfigFromEnv) return Fail(Error::Newf("KIRV_CONFIG must be an absolute path, not {}", q(e.ConfigFile)));
    return Fail(Error::Newf("the settings file {} is not an absolute path", q(e.ConfigFile)));
  }
  return SettingsPath{path::Clean(e.ConfigFile), e.ConfigFromEnv};
}

Result<Config> Load(const env::Env& e) {
  SettingsPath p = KIRV_TRY(Path(e));
  auto data = platform::ReadFile(p.File, maxFileBytes);
  if (!data && IsNotExist(data.error())) {
    Config c = Defaults();
    c.File = p.File;
    c.FromEnv = p.FromEnv;
    return c;
  }
  if (!data) return Fail(data.error());
  Config c = KIRV_TRY(Parse(p.File, *data));
  c.FromEnv = p.FromEnv;
  return c;
}

Result<Config> Parse(std::string_view name, std::string_view data) {
  toml::table root = KIRV_TRY(parseTOML(name, data));

  // Every key of the file, split into the layout's values (checked in file
  // order, so the first mistake a reader meets is the one reported) and the
  // keys the layout does not define.
  std::vector<Placed> values, unknown;
  for (const auto& [k, v] : root) {
    const std::string key(k.str());
    if (key == "profile") {
      values.push_back({key, &v, k.source().begin});
    } else if (knownTable(key)) {
      const toml::table* t = v.as_table();
      if (t == nullptr) {
        values.push_back({key, &v, k.source().begin});
        continue;
      }
      for (const auto& [k2, v2] : *t) {
        std::string dotted = join(key, k2.str());
        (knownKey(dotted) ? values : unknown).push_back({std::move(dotted), &v2, k2.source().begin});
      }
    } else {
      unknown.push_back({key, &v, k.source().begin});
    }
  }
  auto byPlace = [](const Placed& a, const Placed& b) { return before(a.pos, b.pos); };
  std::stable_sort(values.begin(), values.end(), byPlace);

  Config c = Defaults();
  c.File = std::string(name);
  c.Found = true;
  for (const Placed& p : values) {
    const toml::node& n = *p.node;
    std::optional<Failure> fail;
    if (knownTable(p.key)) {
      fail = Failure{lineOfNode(n), Error::Newf("must be a table, not {}", typeName(n.type()))};
    } else if (p.key == "profile") {
      fail = decodeText<std::string>(
          n,
          [](const std::string& v) -> Result<std::string> {
            KIRV_TRY(profileValue(v));
            return v;
          },
          &c.Profile);
    } else if (p.key == "quarantine.max_age") {
      fail = decodeText<Duration>(n, retentionValue, &c.MaxAge);
    } else if (p.key == "quarantine.max_size") {
      fail = decodeText<int64_t>(n, sizeValue, &c.MaxBytes);
    } else if (p.key == "purge.older_than") {
      fail = decodeText<Duration>(n, ParseAge, &c.PurgeOlderThan);
    } else if (p.key == "clean.exclude") {
      fail = decodeList(n, nameValue, &c.CleanExclude);
    } else if (p.key == "purge.roots") {
      fail = decodeList(n, rootValue, &c.PurgeRoots);
    } else if (p.key == "whitelist.paths") {
      fail = decodeList(n, whitelistValue, &c.Whitelist);
    }
    if (fail) return Fail(readError(name, *fail, p.key));
    if (!knownTable(p.key)) c.Set.insert(p.key);
  }

  if (!unknown.empty()) {
    const Placed& first = *std::min_element(unknown.begin(), unknown.end(), byPlace);
    return Fail(unknownSetting(name, data, first));
  }
  return c;
}

Result<Duration> ParseAge(std::string_view s) {
  auto n = splitNumber(s, ageUnits);
  if (!n) return Fail(n.error().Wrapf("{} is not an age like 7d", q(s)));
  return Duration(*n);
}

Result<int64_t> ParseSize(std::string_view s) {
  auto n = splitNumber(toUpper(s), sizeUnits);
  if (!n) return Fail(n.error().Wrapf("{} is not a size like 20GB", q(s)));
  return *n;
}

std::string FormatAge(Duration d) {
  auto [n, u] = ageUnit(d);
  return fmt::format("{}{}", n, u.front());
}

std::string AgeWords(Duration d) {
  auto [n, u] = ageUnit(d);
  return fmt::format("{} {}{}", n, u, n == 1 ? "" : "s");
}

std::string FormatSize(int64_t n) {
  constexpr int64_t mb = 1'000'000, gb = 1'000'000'000, tb = 1'000'000'000'000;
  if (n % tb == 0) return fmt::format("{}TB", n / tb);
  if (n % gb == 0) return fmt::format("{}GB", n / gb);
  return fmt::format("{}MB", n / mb);
}

Result<std::string> Init(const env::Env& e) {
  const std::string p = KIRV_TRY(Path(e)).File;
  // The path's own metadata: a dangling link counts as something there.
  const char* c = KIRV_TRY(path::CStr(p, "lstat"));
  struct stat st;
  if (::lstat(c, &st) == 0) return Fail(Error::Newf("{} already exists; Kirv does not change it", p));
  if (errno != ENOENT) return Fail(Error::Path("lstat", p, errno));
  KIRV_TRY(platform::MakeDirAll(path::Dir(p), 0700));

  int fd;
  do fd = ::open(c, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", p, errno));

  std::optional<Error> writeErr;
  if (Status st = WriteFd(fd, p, settingsTemplate); !st) writeErr = st.error();
  std::optional<Error> closeErr;
  if (::close(fd) != 0 && errno != EINTR) closeErr = Error::Path("close", p, errno);
  if (writeErr && closeErr) return Fail(Error::Join({*writeErr, *closeErr}));
  if (writeErr) return Fail(*writeErr);
  if (closeErr) return Fail(*closeErr);
  return p;
}

}  // namespace kirv::config
