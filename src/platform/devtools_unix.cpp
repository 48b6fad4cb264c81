// The developer-tool stubs' rule, the same on every system; only the list
// of stubs differs.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/devtools.hpp"

namespace kirv::platform {

// Wraps a program look-up so that a hit on a listed stub path is returned only after an
// xcode-select check, while other hits and failed look-ups pass straight through.
const Kind ErrNoDeveloperTools{"the Xcode command line tools are not installed"};

LookFunc WithoutToolStubs(LookFunc look, RunFunc run, std::vector<std::string> stubs) {
  return [look = std::move(look), run = std::move(run),
          stubs = std::move(stubs)](std::string_view name) -> Result<std::string> {
    std::string found = KIRV_TRY(look(name));
    // Paths match by exact text: with /usr/bin/git listed, /opt/bin/git returns here and starts no
    // process.
    if (std::find(stubs.begin(), stubs.end(), found) == stubs.end()) return found;
    auto missing = [&] {
      return Fail(
          Error::WithCauses(fmt::format("{}: {}", name, ErrNoDeveloperTools.Text), {Error(ErrNoDeveloperTools)}));
    };
    auto selector = look("xcode-select");
    if (!selector) return missing();
    proc::Cmd cmd;
    cmd.Program = *selector;
    cmd.Args = {"-p"};
    // The answer is not kept, so each look-up of a stub runs this again.
    if (!run(Context::Background(), cmd)) return missing();
    return found;
  };
}

}  // namespace kirv::platform
