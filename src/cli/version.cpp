// kirv version: the commit the program was built from.
#include <fmt/format.h>

#include "cli/frame.hpp"
#include "output/output.hpp"

namespace kirv::cli {

std::unique_ptr<Command> newVersionCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "version";
  // Arguments are accepted and ignored.
  c->ArgRule = cmdline::ArbitraryArgs();
  // Not wrapped in finish: a failed write reaches the frame directly.
  c->Run = [](Command& self, const Args&) -> Status {
    if (wantJSON(self)) return output::JSON(self.Out(), "version", json::Value{{"version", Version}});
    return self.Out().Write(fmt::format("kirv {}\n", Version));
  };
  return c;
}

}  // namespace kirv::cli
