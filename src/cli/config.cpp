// kirv config: the settings in effect and where each comes from, where the
// settings file is read from, and a commented example written once.
#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/detail.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "platform/platform.hpp"
#include "protect/protect.hpp"

namespace kirv::cli {

namespace {

// Reads the settings and reports them to people and as JSON, prints the path of the settings file,
// or writes the example file. Each subcommand refuses arguments first, then loads the environment,
// does its work, writes the human output and ends in printData. Show combines two sources, the
// settings file and the separate whitelist file, and labels each value with its origin.
// newConfigCmd binds the three run functions to their subcommands through one table.
Status noArgs(std::string_view sub, const Args& args) {
  if (args.empty()) return Ok();
  return Fail(usageErr(Error::Newf("config {} takes no arguments, got {}", sub, text::Quote(args[0]))));
}

// Fractions are dropped toward zero: 1.5 seconds becomes 1.
int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The values of one setting as the table shows them, one row each.
std::vector<std::string> shownValues(std::string_view key, const config::Config& cfg) {
  // An empty list becomes one placeholder row. Without it the setting would have no values and
  // disappear from the table.
  auto orElse = [](const std::vector<std::string>& v, const char* none) {
    return v.empty() ? std::vector<std::string>{none} : v;
  };
  if (key == "profile") return {cfg.Profile};
  if (key == "quarantine.max_age") return {config::FormatAge(cfg.MaxAge)};
  if (key == "quarantine.max_size") return {config::FormatSize(cfg.MaxBytes)};
  if (key == "clean.exclude") return orElse(cfg.CleanExclude, "none");
  if (key == "purge.roots") return orElse(cfg.PurgeRoots, "the current folder");
  // Zero or less means that no age limit is set, so it is shown as a word and not as an age.
  if (key == "purge.older_than")
    return {cfg.PurgeOlderThan > Duration::zero() ? config::FormatAge(cfg.PurgeOlderThan) : "none"};
  if (key == "whitelist.paths") return orElse(cfg.Whitelist, "none");
  // A key without a branch above yields no rows, so a key added to config::Keys also needs a
  // branch here to show up in the table.
  return {};
}

// Unlike the table, this keeps empty lists empty and ages as plain seconds, so scripts get values
// without placeholders. Entries of both whitelists go into one array, those from the settings
// first, each with the file it came from.
json::Value configData(const config::Config& cfg, const std::vector<std::string>& whitelist) {
  json::Value wl = json::Value::array();
  for (const std::string& p : cfg.Whitelist) wl.push_back({{"path", p}, {"from", "kirv.toml"}});
  for (const std::string& p : whitelist) wl.push_back({{"path", p}, {"from", "whitelist.txt"}});
  json::Value from = json::Value::object();
  // Goes through all known keys and not just those set, so the origin of a default is reported
  // too.
  for (std::string_view key : config::Keys)
    from[std::string(key)] = cfg.Set.contains(std::string(key)) ? "kirv.toml" : "default";
  return {
      {"file", cfg.File},
      {"from_env", cfg.FromEnv},
      {"found", cfg.Found},
      {"profile", cfg.Profile},
      {"quarantine", {{"max_age_seconds", wholeSeconds(cfg.MaxAge)}, {"max_bytes", cfg.MaxBytes}}},
      {"clean", {{"exclude", json::Value(cfg.CleanExclude)}}},
      {"purge", {{"roots", json::Value(cfg.PurgeRoots)}, {"older_than_seconds", wholeSeconds(cfg.PurgeOlderThan)}}},
      {"whitelist", wl},
      {"from", from},
  };
}

json::Value configPathData(std::string_view file, bool fromEnv, bool found) {
  return {{"file", file}, {"from_env", fromEnv}, {"found", found}};
}

}  // namespace

std::string configFileText(const env::Env& e, std::string_view file, bool fromEnv, bool found) {
  std::string s = output::Tilde(e.Home, file);
  // Both notes can appear together, for example when the variable names a file that does not
  // exist.
  if (fromEnv) s += " (from $KIRV_CONFIG)";
  if (!found) s += " (not found, so every setting is the default)";
  return s;
}

namespace {

Status runConfigShow(Command& c, const Args& args) {
  KIRV_TRY(noArgs("show", args));
  env::Env e = KIRV_TRY(loadEnv(c));
  config::Config cfg = KIRV_TRY(config::Load(e));
  std::vector<std::string> whitelist = KIRV_TRY(protect::ReadWhitelist(e));

  std::vector<std::vector<std::string>> rows;
  for (std::string_view key : config::Keys) {
    std::vector<std::string> values = shownValues(key, cfg);
    // Only the first value carries the name and the origin. Two purge roots give one full row and
    // then a row with just the second path, which reads as a continuation.
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0) {
        rows.push_back({std::string(key), values[i], cfg.Set.contains(std::string(key)) ? "kirv.toml" : "default"});
      } else {
        rows.push_back({"", values[i], ""});
      }
    }
  }
  // The whitelist file is not one of config::Keys, so its rows are added by hand in the same
  // layout, with a placeholder when it is empty.
  if (whitelist.empty()) rows.push_back({"whitelist.txt", "none", "kirv whitelist"});
  for (size_t i = 0; i < whitelist.size(); ++i) {
    if (i == 0) {
      rows.push_back({"whitelist.txt", whitelist[i], "kirv whitelist"});
    } else {
      rows.push_back({"", whitelist[i], ""});
    }
  }

  Writer& out = humanOut(c);
  out.Put("Settings file: " + text::Printable(configFileText(e, cfg.File, cfg.FromEnv, cfg.Found)) + "\n\n");
  out.Put(output::ReportTable(output::ReportStyle(out, hostOf(c).Getenv), {"SETTING", "VALUE", "FROM"}, rows));
  return printData(c, "config-show", configData(cfg, whitelist));
}

Status runConfigPath(Command& c, const Args& args) {
  KIRV_TRY(noArgs("path", args));
  env::Env e = KIRV_TRY(loadEnv(c));
  config::SettingsPath where = KIRV_TRY(config::Path(e));
  // Any failed Stat counts as not found, not only a missing file. The path is still printed and
  // the command succeeds.
  bool found = static_cast<bool>(platform::Stat(where.File));
  // The full path, so that scripts can use it as it is.
  KIRV_TRY(humanOut(c).Write(text::Printable(where.File) + "\n"));
  return printData(c, "config-path", configPathData(where.File, where.FromEnv, found));
}

Status runConfigInit(Command& c, const Args& args) {
  KIRV_TRY(noArgs("init", args));
  env::Env e = KIRV_TRY(loadEnv(c));
  std::string created = KIRV_TRY(config::Init(e));
  // Init returns only the path it created, so the path is looked up again to learn whether the
  // environment variable chose it. If Init fails, the function has already returned and claims
  // nothing was written.
  config::SettingsPath where = KIRV_TRY(config::Path(e));
  KIRV_TRY(humanOut(c).Write(
      fmt::format("Wrote {}. Every setting in it is commented out.\n"
                  "Remove the \"# \" in front of a setting to change it, then check with: kirv config show\n",
                  output::ShownPath(e.Home, created))));
  // Found is simply true here, because this point is reached only after Init succeeded.
  return printData(c, "config-init", configPathData(created, where.FromEnv, true));
}

}  // namespace

std::unique_ptr<Command> newConfigCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "config";
  c->Short = "Show the settings file (kirv.toml) or write an example";
  // No run function: the bare command shows its help.
  struct Subcommand {
    const char* use;
    const char* short_help;
    const char* name;
    Status (*run)(Command&, const Args&);
  };
  const Subcommand subs[] = {
      {"show", "Show the settings in effect and where each one comes from", "config-show", runConfigShow},
      {"path", "Print where Kirv reads kirv.toml from", "config-path", runConfigPath},
      {"init", "Write a commented example kirv.toml, only if there is none", "config-init", runConfigInit},
  };
  for (const Subcommand& s : subs) {
    auto sub = std::make_unique<Command>();
    sub->Use = s.use;
    sub->Short = s.short_help;
    // The row is captured by value because the table is local and gone by the time a subcommand
    // runs. The copied pointers stay valid, as they point to string literals and functions.
    sub->Run = [s](Command& self, const Args& args) { return finish(self, s.name, s.run(self, args)); };
    c->AddCommand(std::move(sub));
  }
  return c;
}

}  // namespace kirv::cli
