// The one question a command asks before it changes the disk: a prompt on
// stderr and one line read from stdin. It behaves the same on a terminal, a
// pipe or a file, so a script can answer it.
#include "base/text.hpp"
#include "cli/applypath.hpp"

namespace kirv::cli {

Result<std::string> readAnswer(Command& c) {
  // The wait ends with the command's context too, so ctrl+c stops the
  // question at once instead of after the next Enter.
  ContextReader in(c.Ctx(), c.In());
  // What follows a question that got no answer starts on a fresh line, not
  // after the prompt.
  auto stop = [&c](Error why) -> Result<std::string> {
    c.ErrOut().Put("\n");
    return Fail(std::move(why));
  };
  // Byte by byte, so nothing after the answer's line is taken from stdin.
  std::string line;
  bool any = false;
  for (;;) {
    char ch;
    Result<size_t> n = in.Read(&ch, 1);
    // An interrupt wins over whatever the read brought: nothing has
    // changed yet, and the user asked to stop.
    if (auto done = c.Ctx().Err()) return stop(*done);
    if (!n || *n == 0) {
      if (!any) return stop(errNoAnswer());
      break;
    }
    any = true;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  return text::TrimSpace(line);
}

Status confirmYes(Command& c, std::string_view question) {
  c.ErrOut().Put(fmt::format("{} [y/N] ", question));
  std::string answer = text::ToLower(KIRV_TRY(readAnswer(c)));
  if (answer == "y" || answer == "yes") return {};
  return Fail(errDeclined());
}

Status confirmDelete(Command& c, std::string_view question) {
  c.ErrOut().Put(fmt::format("{} Type \"delete\" to go on: ", question));
  std::string answer = KIRV_TRY(readAnswer(c));
  // The exact word: a reflexive "y" or a shouted "DELETE" is not a decision
  // to lose files for good.
  if (answer == "delete") return {};
  return Fail(errDeclined());
}

}  // namespace kirv::cli
