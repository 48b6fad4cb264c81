/*
 * Builds the settings of one run and supplies the functions through which that run reaches the
 * real machine. FromOS finds the home folder and passes a lookup over the process's variables to
 * fromVars, which starts from the defaults of New and then lays the overrides on top. The Env that
 * results carries no host, so its Sys() falls back to SystemHost, the one shared table of real
 * calls. commandEnv later derives from such an Env the variables an outside program starts with.
 */
#include "env/env.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.hpp"
#include "env/detail.hpp"
#include "platform/devtools.hpp"
#include "platform/fsops.hpp"
#include "platform/mount.hpp"
#include "platform/platform.hpp"

namespace kirv::env {

namespace {

Status openReadOnly(const std::string& p) {
  const char* c = KIRV_TRY(path::CStr(p, "open"));
  int fd;
  // O_NONBLOCK keeps the probe from hanging on a named pipe that has no writer, and O_CLOEXEC
  // keeps the descriptor out of a program started meanwhile. An open interrupted by a signal is
  // tried again, so EINTR is not reported as a failure of the path.
  do fd = ::open(c, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Path("open", p, errno));
  ::close(fd);
  return Ok();
}

Result<bool> isMountPoint(const std::string& dir) {
  auto fi = platform::Lstat(dir);
  if (!fi) {
    // Only absence counts as a plain no; any other failure, such as a folder that may not be
    // searched, is passed on because the answer is then unknown.
    if (IsNotExist(fi.error())) return false;
    return Fail(fi.error());
  }
  // The root of everything is mounted too, though no parent tells so.
  std::string parent = path::Dir(dir);
  if (parent == path::Clean(dir)) return true;
  auto up = platform::Lstat(parent);
  if (!up) return Fail(up.error());
  return fi->Dev != up->Dev;
}

}  // namespace

const Host& SystemHost() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  static const Host host{
      .Now = SystemNow,
      .LookPath = [](std::string_view name) { return proc::LookPath(name); },
      .Run = [](const Context& ctx, const proc::Cmd& cmd) { return proc::Run(ctx, cmd); },
      .OSVersion = platform::OSProductVersion,
      .RandomBytes = [](unsigned char* buf, size_t n) -> Status {
        // RAND_bytes takes its length as an int, so a larger n is refused before the cast could
        // change it.
        if (n > static_cast<size_t>(INT_MAX) || RAND_bytes(buf, static_cast<int>(n)) != 1) {
          char text[256] = {};
          ERR_error_string_n(ERR_get_error(), text, sizeof text);
          return Fail(Error::Newf("read random bytes: {}", text));
        }
        return Ok();
      },
      .DiskSpace = platform::DiskSpace,
      .IsTerminal = [](int fd) { return fd >= 0 && platform::IsTerminal(fd); },
      .ToolStubs = platform::DeveloperToolStubs(),
      .Getenv =
          [](std::string_view name) {
            // A string_view need not end in a zero byte, which getenv requires, hence the copy.
            const char* v = std::getenv(std::string(name).c_str());
            return std::string(v ? v : "");
          },
      .TerminalSize = platform::TerminalSize,
      .OpenReadOnly = openReadOnly,
      .Writable =
          [](const std::string& p) {
            auto c = path::CStr(p);
            return c && ::access(*c, W_OK) == 0;
          },
      .MountOf = [](const std::string& p) -> Result<std::string> {
        auto m = platform::MountPoint(p);
        if (!m) return Fail(m.error().Wrap("statfs " + p));
        return m;
      },
      .IsMountPoint = isMountPoint,
      .RenamesExclusively = [](const std::string& p) -> Result<bool> {
        auto can = platform::RenamesExclusively(p);
        if (!can) return Fail(can.error().Wrap("volume of " + p));
        return can;
      },
      .CloneFile = [](const std::string& src, const std::string& dst) -> Status {
        // The message is rewritten to name both paths, while the original error stays as a cause,
        // so callers can still test for it.
        if (Status s = platform::CloneFile(src, dst); !s)
          return Fail(
              Error::WithCauses(fmt::format("clonefile {} {}: {}", src, dst, s.error().Message()), {s.error()}));
        return Ok();
      },
      .MakesClones = [](const std::string& p) -> Result<bool> {
        auto can = platform::MakesClones(p);
        if (!can) return Fail(can.error().Wrap("volume of " + p));
        return can;
      },
      .MountedImages = [] { return platform::MountedImages(); },
      .AppDirs = {"/Applications", "~/Applications"},
      .VolumesDir = "/Volumes",
  };
  return host;
}

std::string Env::QuarantineDir() const { return path::Join({StateDir, "quarantine"}); }
std::string Env::RunsDir() const { return path::Join({StateDir, "runs"}); }
std::string Env::WhitelistFile() const { return path::Join({StateDir, "whitelist.txt"}); }

std::string Env::Expand(std::string_view p) const {
  if (p == "~") return Home;
  if (p.starts_with("~/")) return path::Join({Home, p.substr(2)});
  return std::string(p);
}

Env New(std::string home) {
  Env e;
  e.StateDir = path::Join({home, ".kirv"});
  e.Lang = "en";
  e.ConfigFile = path::Join({home, ".config", "kirv", "kirv.toml"});
  // Moved last, because the joins above still read home.
  e.Home = std::move(home);
  return e;
}

Env fromVars(std::string home, const LookupFunc& lookup) {
  Env e = New(std::move(home));
  // The state folder is taken exactly as set; the lock refuses a relative one.
  if (std::string v = lookup("KIRV_HOME"); !v.empty()) e.StateDir = v;
  if (std::string v = lookup("KIRV_CONFIG"); !v.empty()) {
    // Expand works here because New has already set Home: with Home "/h", "~/k.toml" becomes
    // "/h/k.toml".
    e.ConfigFile = e.Expand(v);
    e.ConfigFromEnv = true;
  }
  // The strings are named because langFrom receives views into them. Their order is the
  // precedence: with KIRV_LANG unset, LC_ALL "C.UTF-8" and LANG "de_DE.UTF-8", the first two are
  // passed over and the result is "de".
  std::string a = lookup("KIRV_LANG"), b = lookup("LC_ALL"), c = lookup("LANG");
  e.Lang = langFrom({a, b, c});
  return e;
}

Result<Env> FromOS() {
  std::string home = KIRV_TRY(platform::HomeDir());
  return fromVars(std::move(home), [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

std::string langFrom(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (v.size() < 2 || v == "POSIX" || v.starts_with("C.")) continue;
    std::string lang(v.substr(0, 2));
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char& ch : lang) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lang;
  }
  return "en";
}

std::vector<std::string> commandEnv(const Env& e) {
  // Variables that would load foreign code into the program (or into what it
  // starts), or point git at another repository than the one checked.
  auto dropped = [](std::string_view k) {
    return k == "LD_PRELOAD" || k.starts_with("DYLD_") || k == "GIT_DIR" || k == "GIT_WORK_TREE" ||
           k == "GIT_INDEX_FILE" || k == "HOME";
  };
  std::vector<std::string> env = proc::WithoutEnv(proc::ProcessEnv(), dropped);
  // A repository that came from elsewhere may name a program of its own as
  // its file-system monitor, which git would start; configuration given
  // through the environment wins over the repository's own.
  env = proc::WithEnv(std::move(env), "GIT_CONFIG_COUNT", "1");
  // With a count of 1, git reads just the pair numbered 0, so the key and its value must both
  // carry that number.
  env = proc::WithEnv(std::move(env), "GIT_CONFIG_KEY_0", "core.fsmonitor");
  env = proc::WithEnv(std::move(env), "GIT_CONFIG_VALUE_0", "false");
  env.push_back("HOME=" + e.Home);
  return env;
}

}  // namespace kirv::env
