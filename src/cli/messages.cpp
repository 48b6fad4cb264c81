// kirv messages: the largest Messages attachments, and Apple's own ways to
// free their space. It only looks: files removed behind the app's back
// leave broken pictures in the conversations.
#include "base/path.hpp"
#include "base/time.hpp"
#include "cli/detail.hpp"
#include "cli/picks.hpp"

namespace kirv::cli {

// Rows keep the order of atts; nothing is sorted here, so the cut to the first messagesShown rows
// shows the largest only if the caller passes them biggest first. minSize and olderThan are the
// flag texts as typed and serve only the message for an empty list.
void writeMessages(const env::Host& h, Writer& w, const std::vector<finders::Attachment>& atts,
                   std::string_view minSize, std::string_view olderThan, bool verbose) {
  output::Style st = output::ReportStyle(w, h.Getenv);
  if (atts.empty()) {
    w.Put(fmt::format("No Messages attachment of at least {} and older than {}.\n", minSize, olderThan));
  } else {
    // Without verbose this caps the table, and a list shorter than the cap keeps its own length,
    // so the "and more" line below stays away.
    size_t shown = verbose ? atts.size() : std::min(atts.size(), messagesShown);
    std::vector<std::vector<std::string>> rows;
    int64_t total = 0;
    for (size_t i = 0; i < atts.size(); ++i) {
      // Added before the check against shown, so the closing total covers the rows left out of the
      // table too and agrees with the attachment count beside it.
      total += atts[i].Bytes;
      if (i < shown)
        rows.push_back(
            {output::Bytes(atts[i].Bytes), foundDay(atts[i].Modified), atts[i].Type, path::Base(atts[i].Path)});
    }
    w.Put(output::ReportTable(st, {"Size", "Date", "Type", "File"}, rows, {0}));
    if (shown < atts.size()) w.Put(fmt::format("\u2026 and {} more; -v lists them all\n", atts.size() - shown));
    w.Put(fmt::format("\n{}, {}.\n", output::Plural(static_cast<int64_t>(atts.size()), "attachment"),
                      output::Bytes(total)));
  }
  // Outside the branch above, so the advice is printed even when no attachment matched.
  w.Put("\n" + st.Bold("Kirv does not remove these") + "\n");
  w.Put(output::Wrapped(st, 2,
                        "Deleting the files behind Messages' back leaves broken pictures in your conversations, and "
                        "with Messages in iCloud the result is unclear. Use Apple's own tools instead:"));
  w.Put("  Messages \u203a Settings \u203a General \u203a Keep messages\n");
  w.Put("  System Settings \u203a General \u203a Storage \u203a Messages \u203a review large attachments\n");
}

// The data takes no verbose flag: it holds every attachment, also those the table cuts off. Sizes
// are raw byte counts here, where the table has formatted ones.
json::Value messagesData(const std::vector<finders::Attachment>& atts) {
  // Made an array from the start, so an empty search still gives a list, with a total_bytes of 0.
  json::Value items = json::Value::array();
  int64_t total = 0;
  for (const finders::Attachment& a : atts) {
    items.push_back(
        {{"path", a.Path}, {"bytes", a.Bytes}, {"modified", timefmt::RFC3339Nano(a.Modified)}, {"type", a.Type}});
    total += a.Bytes;
  }
  return {{"items", std::move(items)}, {"total_bytes", total}};
}

namespace {

// Both flag texts are parsed before the environment is loaded, so a bad value ends as a usage
// error before any folder is read.
Status runMessages(Command& c, std::string_view minSize, std::string_view olderThan, bool verbose) {
  finders::MessagesOptions opts;
  opts.MinSize = KIRV_TRY(sizeFlag("--min-size", minSize));
  opts.OlderThan = KIRV_TRY(ageFlag("--older-than", olderThan));
  env::Env e = KIRV_TRY(loadEnv(c));
  // The age limit is measured from the host's clock, read once, so every attachment is held
  // against the same moment.
  opts.Now = e.Sys().Now();
  finders::MessagesFound found = KIRV_TRY(finders::Messages(c.Ctx(), e, opts));
  // Said before the list, and for an empty one too, so that a search that was refused folders does
  // not pass for a complete one.
  warnRefused(c, found.Refused);
  writeMessages(e.Sys(), humanOut(c), found.Attachments, minSize, olderThan, verbose);
  return printData(c, "messages", messagesData(found.Attachments));
}

}  // namespace

// The flags are bound to fields of a State that must outlive this function, since they are filled
// when the command line is parsed. The Run closure holds a shared pointer to it, which keeps those
// addresses valid as long as the command exists.
std::unique_ptr<Command> newMessagesCmd() {
  struct State {
    std::string minSize, olderThan;
    bool verbose = false;
  };
  auto st = std::make_shared<State>();
  auto c = std::make_unique<Command>();
  c->Use = "messages";
  c->Short = "Find large Messages attachments";
  c->Long =
      "Lists the largest attachments in ~/Library/Messages/Attachments that are at\n"
      "least --min-size and older than --older-than, biggest first.\n\n"
      "This command only looks. Removing files behind Messages' back leaves broken\n"
      "pictures in your conversations, and with Messages in iCloud the result is\n"
      "unclear. Kirv prints Apple's own way to free the space instead.\n\n"
      "Reading the attachments needs Full Disk Access for your terminal app;\n"
      "\"kirv doctor\" shows how.";
  c->ArgRule = cmdline::NoArgs();
  // The default is text like any typed value and goes through the same sizeFlag parse in
  // runMessages.
  c->Flags().String(&st->minSize, "min-size", "", "10MB", "smallest attachment to list, e.g. 10MB, 100MB");
  c->Flags().String(&st->olderThan, "older-than", "", "1y", "only attachments older than this, e.g. 90d, 1y");
  c->Flags().Bool(&st->verbose, "verbose", "v", false, "list every attachment, not only the largest");
  c->Run = [st](Command& self, const Args&) -> Status {
    return finish(self, "messages", runMessages(self, st->minSize, st->olderThan, st->verbose));
  };
  return c;
}

}  // namespace kirv::cli
