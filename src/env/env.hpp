// Where this run's things are: the home folder, the state folder, the
// language of rule texts and the settings file, and the host through which
// the run reaches the machine. Read once per command from the process
// environment; nothing here touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"

namespace kirv::env {

// What a run asks of the machine around it: the clock, the search path,
// outside programs, the system's version, random bytes, the space of a
// volume and whether a descriptor is a terminal. A
// run reaches them only through the host its Env carries, so a test, or the
// menu running one command after another in one process, gives a run fakes
// that no other run sees.
struct Host {
  std::function<Time()> Now;
  std::function<Result<std::string>(std::string_view name)> LookPath;
  std::function<Result<proc::Output>(const Context& ctx, const proc::Cmd& cmd)> Run;
  std::function<Result<std::string>()> OSVersion;  // "13.6" style
  std::function<Status(unsigned char* buf, size_t n)> RandomBytes;
  // The volume that holds path; a failure is the bare errno text, callers
  // add context.
  std::function<Result<platform::Space>(const std::string& path)> DiskSpace;
  // A real terminal (the terminal-attributes query succeeds), not merely a
  // character device such as /dev/null; false for a descriptor below 0.
  std::function<bool(int fd)> IsTerminal;
  // The developer-tool stand-ins the system ships (see
  // platform::DeveloperToolStubs): a program found at one counts only with
  // the command line tools installed.
  std::vector<std::string> ToolStubs;
};

// The real machine: the system clock, PATH, programs started for real,
// kern.osproductversion, the cryptographic random source, statfs, the
// terminal-attributes query.
const Host& SystemHost();

struct Env {
  std::string Home;        // as the platform reported it, not cleaned
  std::string StateDir;    // default Home/.kirv; KIRV_HOME taken as set
  std::string Lang;        // two lower-case letters, default "en"
  std::string ConfigFile;  // default Home/.config/kirv/kirv.toml
  bool ConfigFromEnv = false;
  // The machine as this run sees it; none is the real one.
  std::shared_ptr<const env::Host> Host;

  // The host to call: Host, else SystemHost().
  const env::Host& Sys() const { return Host ? *Host : SystemHost(); }

  std::string QuarantineDir() const;
  std::string RunsDir() const;
  std::string WhitelistFile() const;

  // "~" gives Home unchanged; "~/rest" gives Home joined with rest; anything
  // else (absolute, relative, "~user", "$VAR/x") comes back unchanged.
  std::string Expand(std::string_view p) const;
};

// The defaults for a home folder.
Env New(std::string home);

// The environment of this process. Fails only when the home folder is
// unknown (HOME unset or empty).
Result<Env> FromOS();

}  // namespace kirv::env
