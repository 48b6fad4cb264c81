// The one question a command asks before it changes the disk: a prompt on
// stderr and one line read from stdin. It behaves the same on a terminal, a
// pipe or a file, so a script can answer it.
#include "base/text.hpp"
#include "cli/cli.hpp"

namespace kirv::cli {

Result<std::string> readAnswer(Command& c) {
  // Byte by byte, so nothing after the answer's line is taken from stdin.
  std::string line;
  bool any = false;
  for (;;) {
    char ch;
    Result<size_t> n = c.In().Read(&ch, 1);
    if (!n || *n == 0) {
      if (!any) {
        // What follows starts on a fresh line, not after the prompt.
        (void)c.ErrOut().Write("\n");
        return Fail(errNoAnswer());
      }
      break;
    }
    any = true;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  return text::TrimSpace(line);
}

Status confirmYes(Command& c, std::string_view question) {
  (void)c.ErrOut().Write(fmt::format("{} [y/N] ", question));
  std::string answer = text::ToLower(KIRV_TRY(readAnswer(c)));
  if (answer == "y" || answer == "yes") return {};
  return Fail(errDeclined());
}

Status confirmDelete(Command& c, std::string_view question) {
  (void)c.ErrOut().Write(fmt::format("{} Type \"delete\" to go on: ", question));
  std::string answer = KIRV_TRY(readAnswer(c));
  // The exact word: a reflexive "y" or a shouted "DELETE" is not a decision
  // to lose files for good.
  if (answer == "delete") return {};
  return Fail(errDeclined());
}

}  // namespace kirv::cli
