// Where this run's things are: the home folder, the state folder, the
// language of rule texts and the settings file. Read once per command from
// the process environment; nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kirv::env {

struct Env {
  std::string Home;        // as the platform reported it, not cleaned
  std::string StateDir;    // default Home/.kirv; KIRV_HOME taken as set
  std::string Lang;        // two lower-case letters, default "en"
  std::string ConfigFile;  // default Home/.config/kirv/kirv.toml
  bool ConfigFromEnv = false;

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
