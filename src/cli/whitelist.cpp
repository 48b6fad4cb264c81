// kirv whitelist: the user's own list of paths that no cleaning may touch.
// The file, its format and the check of an entry belong to the protection
// module; this command passes the entry through and reports.
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/frame.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "protect/protect.hpp"

namespace kirv::cli {

namespace {

// The whitelist's data document; with show also the list for people, the
// settings' read-only paths included.
Status printWhitelist(Command& c, std::string_view name, bool show, const env::Env& e) {
  std::vector<std::string> entries = KIRV_TRY(protect::ReadWhitelist(e));
  if (!show) return printData(c, name, {{"entries", json::Value(entries)}});

  config::Config cfg = KIRV_TRY(config::Load(e));
  Writer& out = humanOut(c);
  if (entries.empty() && cfg.Whitelist.empty()) out.Put("The whitelist is empty.\n");
  for (const std::string& entry : entries) out.Put(text::Printable(entry) + "\n");
  // The settings' paths are listed for completeness; this command cannot
  // change them, only an edit of the settings file can.
  for (const std::string& p : cfg.Whitelist)
    out.Put(fmt::format("{}  (from kirv.toml, read-only: edit {})\n", text::Printable(p),
                        output::ShownPath(e.Home, cfg.File)));
  return printData(c, name, {{"entries", json::Value(entries)}, {"config_entries", json::Value(cfg.Whitelist)}});
}

using ChangeFunc = Status (*)(const env::Env&, std::string_view);

std::unique_ptr<Command> whitelistEntryCmd(const char* use, const char* short_help, std::string verb, ChangeFunc change,
                                           std::string (*done)(std::string_view entry)) {
  auto c = std::make_unique<Command>();
  c->Use = use;
  c->Short = short_help;
  c->Run = [verb, change, done](Command& self, const Args& args) -> Status {
    const std::string name = "whitelist-" + verb;
    auto body = [&]() -> Status {
      if (args.size() != 1) return Fail(usageErr(Error::Newf("whitelist {} takes one ENTRY", verb)));
      env::Env e = KIRV_TRY(loadEnv(self));
      KIRV_TRY(change(e, args[0]));
      humanOut(self).Put(done(args[0]));
      return printWhitelist(self, name, false, e);
    };
    return finish(self, name, body());
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> newWhitelistCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "whitelist";
  c->Short = "Manage paths Kirv must never touch";
  c->AddCommand(whitelistEntryCmd(
      "add ENTRY", "Never touch this path (it may use * globs)", "add",
      [](const env::Env& e, std::string_view entry) { return protect::AddWhitelist(e, entry); },
      [](std::string_view entry) {
        return fmt::format("Added {}. Kirv will never touch it.\n", text::Printable(entry));
      }));
  c->AddCommand(whitelistEntryCmd(
      "remove ENTRY", "Allow Kirv to touch this path again", "remove",
      [](const env::Env& e, std::string_view entry) { return protect::RemoveWhitelist(e, entry); },
      [](std::string_view entry) { return fmt::format("Removed {} from the whitelist.\n", text::Printable(entry)); }));

  auto list = std::make_unique<Command>();
  list->Use = "list";
  list->Short = "Show the whitelist";
  list->Run = [](Command& self, const Args& args) -> Status {
    auto body = [&]() -> Status {
      if (!args.empty()) return Fail(usageErr(Error::New("whitelist list takes no arguments")));
      env::Env e = KIRV_TRY(loadEnv(self));
      return printWhitelist(self, "whitelist-list", true, e);
    };
    return finish(self, "whitelist-list", body());
  };
  c->AddCommand(std::move(list));
  return c;
}

}  // namespace kirv::cli
