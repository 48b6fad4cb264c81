// kirv rules: which rules are in use, installing a signed rule bundle, and
// going back to the built-in rules.
#include <time.h>

#include "base/text.hpp"
#include "cli/frame.hpp"
#include "output/output.hpp"
#include "platform/fsops.hpp"
#include "rulesupdate/rulesupdate.hpp"

namespace kirv::cli {

namespace {

// 8 Nov 2026, in local time.
std::string dateText(Time t) {
  // The month names are fixed English text, so the date reads the same in every locale. tm_mon
  // counts from 0 and can index the array directly: 10 gives "Nov".
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  // localtime_r fills the caller's struct instead of a shared static one. tm_year counts from
  // 1900, so tm_mday 8, tm_mon 10 and tm_year 126 come out as "8 Nov 2026".
  localtime_r(&secs, &tm);
  return fmt::format("{} {} {}", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900);
}

// Builds the data that all three subcommands print. Source, version, embedded version and
// key_configured are present in every result; the other keys are left out when they have no value,
// so a reader of the JSON must treat them as optional.
json::Value newRulesData(const rulesupdate::Rules& r) {
  json::Value v = json::Value::object();
  v["source"] = r.Source;
  v["version"] = r.Version;
  v["embedded_version"] = std::string(rulesupdate::EmbeddedVersion);
  // Created is optional and can also hold a zero time. Both cases drop the key, so no meaningless
  // date reaches the output.
  if (r.Created && *r.Created != Time{}) v["created"] = timefmt::RFC3339Nano(*r.Created);
  if (!r.MinKirv.empty()) v["min_kirv"] = r.MinKirv;
  if (!r.File.empty()) v["file"] = r.File;
  if (!r.Warning.empty()) v["warning"] = r.Warning;
  v["key_configured"] = rulesupdate::KeyConfigured();
  return v;
}

// Writes the text form of the rules in use. Only the source "bundle" gets the longer text about a
// signed update; any other source is described as built in. The warning and the note about a
// missing key follow in both cases.
void writeRules(Writer& w, std::string_view home, const rulesupdate::Rules& r) {
  // A sentence per line; the texts of a bundle were checked when it was
  // installed, but are still made safe, as everything read from disk is.
  if (r.Source == "bundle") {
    // Created must be tested before it is dereferenced, since it may be unset; the date is then
    // left blank.
    w.Putf("Rules in use: signed update {}, made {}, for Kirv {} or newer.\n", text::Printable(r.Version),
           r.Created ? dateText(*r.Created) : "", text::Printable(r.MinKirv));
    w.Putf("Stored in {}; its signature is checked at every load.\n", output::ShownPath(home, r.File));
    w.Putf("Built-in rules: {}. Protection is the built-in list plus the update's.\n", rulesupdate::EmbeddedVersion);
  } else {
    w.Putf("Rules in use: built into Kirv, version {}.\n", text::Printable(r.Version));
  }
  if (!r.Warning.empty()) w.Putf("\nWarning: {}\n", text::Printable(r.Warning));
  if (!rulesupdate::KeyConfigured()) w.Put("This build has no signing key, so it cannot install rule updates.\n");
}

Status runRulesStatus(Command& c, const Args& args) {
  if (!args.empty())
    return Fail(usageErr(Error::Newf("rules status takes no arguments, got {}", text::Quote(args[0]))));
  env::Env e = KIRV_TRY(loadEnv(c));
  // The warning of a refused bundle is part of the text below, so Active
  // is asked directly rather than through activeRules, which prints it.
  rulesupdate::Rules r = KIRV_TRY(rulesupdate::Active(e));
  // The text and the data come from the same Rules value, so the two forms of the output cannot
  // disagree about which rules are in use.
  writeRules(humanOut(c), e.Home, r);
  return printData(c, "rules-status", newRulesData(r));
}

// Checks the arguments first, then reads both files, and only then loads the environment and
// installs. A wrong call or an unreadable file therefore ends the command before Install is
// reached.
Status runRulesInstall(Command& c, const Args& args, std::string_view sig) {
  if (args.size() != 1) return Fail(usageErr(Error::New("rules install takes one BUNDLE file")));
  // The flag's default is the empty string, so this test catches a --sig that was not given as
  // well as one given with an empty value.
  if (sig.empty()) return Fail(usageErr(Error::New("rules install needs --sig SIG, the bundle's signature file")));
  // Each read is given its own size limit, one for the bundle and one for the signature.
  std::string bundle = KIRV_TRY(platform::ReadFile(args[0], rulesupdate::MaxBundleBytes));
  std::string signature = KIRV_TRY(platform::ReadFile(std::string(sig), rulesupdate::MaxSignatureBytes));
  env::Env e = KIRV_TRY(loadEnv(c));
  auto installed = rulesupdate::Install(e, bundle, signature, Version);
  if (!installed) return Fail(installed.error().Wrap("rules not installed"));
  // Asks again after the install, so the data describes the rules now in use, while the text below
  // names the bundle that was just installed.
  rulesupdate::Rules r = KIRV_TRY(rulesupdate::Active(e));

  Writer& w = humanOut(c);
  w.Putf("Installed rules {} (made {}). Kirv uses them from now on.\n", text::Printable(installed->Version),
         dateText(installed->Created));
  w.Put("To go back to the built-in rules: kirv rules reset\n");
  return printData(c, "rules-install", newRulesData(r));
}

Status runRulesReset(Command& c, const Args& args) {
  if (!args.empty()) return Fail(usageErr(Error::Newf("rules reset takes no arguments, got {}", text::Quote(args[0]))));
  env::Env e = KIRV_TRY(loadEnv(c));
  KIRV_TRY(rulesupdate::Reset(e));
  // Active must be asked after Reset; a value read earlier would still describe the rules from
  // before it.
  rulesupdate::Rules r = KIRV_TRY(rulesupdate::Active(e));
  humanOut(c).Putf("Kirv uses its built-in rules ({}). Installed updates stay in {}; nothing was deleted.\n",
                   rulesupdate::EmbeddedVersion, output::ShownPath(e.Home, e.StateDir + "/rules"));
  return printData(c, "rules-reset", newRulesData(r));
}

}  // namespace

// Builds the parent command with its three subcommands. The parent has no run function of its own,
// and each subcommand passes its result through finish under the same name that its data is
// printed with.
std::unique_ptr<Command> newRulesCmd() {
  auto root = std::make_unique<Command>();
  root->Use = "rules";

  auto status = std::make_unique<Command>();
  status->Use = "status";
  status->Short = "Show which rules Kirv uses: built-in or an installed bundle";
  status->Run = [](Command& self, const Args& args) -> Status {
    return finish(self, "rules-status", runRulesStatus(self, args));
  };
  root->AddCommand(std::move(status));

  auto install = std::make_unique<Command>();
  install->Use = "install BUNDLE --sig SIG";
  install->Short = "Install a signed rule bundle from a local file";
  // The flag parser writes through a raw pointer, so the string must outlive this function. The
  // run function below holds a share of it and keeps it alive as long as the command.
  auto sig = std::make_shared<std::string>();
  install->Flags().String(sig.get(), "sig", "", "", "the bundle's signature file (required)");
  install->Run = [sig](Command& self, const Args& args) -> Status {
    return finish(self, "rules-install", runRulesInstall(self, args, *sig));
  };
  root->AddCommand(std::move(install));

  auto reset = std::make_unique<Command>();
  reset->Use = "reset";
  reset->Short = "Use the rules built into Kirv again";
  reset->Run = [](Command& self, const Args& args) -> Status {
    return finish(self, "rules-reset", runRulesReset(self, args));
  };
  root->AddCommand(std::move(reset));
  return root;
}

}  // namespace kirv::cli
