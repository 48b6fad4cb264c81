// Where this run's things are: the home folder, the state folder, the
// language of rule texts and the settings file, and the host through which
// the run reaches the machine. Read once per command from the process
// environment; nothing here touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "platform/platform.hpp"

namespace kirv::env {

// What a run asks of the machine around it: the clock, the process's
// variables, the search path, outside programs, the system's version,
// random bytes, volumes and their mounts, file clones, the permission
// probes, where the system keeps apps and other volumes, and the terminal.
// A run reaches them only through the host its Env carries, so a test, or
// the menu running one command after another in one process, gives a run
// fakes that no other run sees.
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

  // A variable of the process's environment; "" when unset.
  std::function<std::string(std::string_view name)> Getenv;
  // The columns and rows of the terminal at fd (a count may be 0 when
  // nobody set it); none when fd is not a terminal.
  std::function<std::optional<platform::WindowSize>(int fd)> TerminalSize;

  // Opens path read-only (a folder opens too) and closes it again; the
  // error names the path ("open PATH: permission denied").
  std::function<Status(const std::string& path)> OpenReadOnly;
  // Whether this user may write into path (the access test).
  std::function<bool(const std::string& path)> Writable;

  // The mount point of the file system that holds a path. A failure reads
  // "statfs PATH: cause".
  std::function<Result<std::string>(const std::string& path)> MountOf;
  // Whether a folder is a mount point: its device (the folder's own, a
  // final symbolic link not followed) differs from that of its parent. "/"
  // is one; a folder that does not exist is not one, and that is no error.
  std::function<Result<bool>(const std::string& dir)> IsMountPoint;
  // Whether the volume that holds a folder can rename without replacing
  // what is at the target. A failure reads "volume of PATH: cause".
  std::function<Result<bool>(const std::string& dir)> RenamesExclusively;
  // Clones a regular file; anything else, a symbolic link included, is
  // refused (platform::ErrNotRegular). A failure reads "clonefile SRC DST:
  // cause".
  std::function<Status(const std::string& src, const std::string& dst)> CloneFile;
  // Whether the volume that holds path can make such clones at all. A
  // failure reads "volume of PATH: cause".
  std::function<Result<bool>(const std::string& path)> MakesClones;
  // The files of the attached disk images where the system lists them
  // itself (the loop devices of Linux); platform::ErrNoImageList where it
  // does not, and hdiutil has to be asked.
  std::function<Result<std::vector<std::string>>()> MountedImages;

  // The application folders, searched in this order; "~" is the home
  // folder.
  std::vector<std::string> AppDirs;
  // Where the system mounts other volumes.
  std::string VolumesDir;
};

// The real machine: the system clock, PATH, programs started for real,
// kern.osproductversion, the cryptographic random source, statfs, the
// terminal-attributes query.
const Host& SystemHost();

struct Env;

// What the settings and an installed rule bundle add to a run's protection
// list: the bundle's protection files (none while the built-in rules are in
// use) and further whitelist lines.
struct ProtectionExtras {
  std::optional<FileTree> Protect;
  std::vector<std::string> Whitelist;
};
using ProtectionExtrasFunc = std::function<Result<ProtectionExtras>(const Env& e)>;

struct Env {
  std::string Home;        // as the platform reported it, not cleaned
  std::string StateDir;    // default Home/.kirv; KIRV_HOME taken as set
  std::string Lang;        // two lower-case letters, default "en"
  std::string ConfigFile;  // default Home/.config/kirv/kirv.toml
  bool ConfigFromEnv = false;
  // The machine as this run sees it; none is the real one.
  std::shared_ptr<const env::Host> Host;
  // Reads what the settings and the installed rule bundle add to the
  // protection list, which sits below both and cannot read them itself; the
  // command layer hands it in with the Env it loads. None adds nothing.
  ProtectionExtrasFunc ProtectExtra;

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

// The environment an outside program that works on the user's files starts
// with (an official command, git asked about a downloaded repository):
// ours, without the variables that would let it load foreign code or point
// git elsewhere, with git's file-system monitor switched off and HOME set
// to the run's home folder, last.
std::vector<std::string> commandEnv(const Env& e);

}  // namespace kirv::env
