// macOS: the system's own image tool.
#ifdef __APPLE__

#include "base/process.hpp"
#include "platform/sips.hpp"

namespace kirv::platform {

Result<std::string> Sips(const Context& ctx, const std::vector<std::string>& args) {
  proc::Cmd cmd;
  cmd.Program = "/usr/bin/sips";
  cmd.Args = args;
  auto out = KIRV_TRY(proc::Run(ctx, cmd));
  return std::move(out.StdoutBytes);
}

}  // namespace kirv::platform

#endif  // __APPLE__
