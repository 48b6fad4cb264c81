/*
 * Decides which cleanup rules are in use: the built-in ones or an installed, signed bundle. The
 * active file in the state directory names the choice; Active reads it, checks that bundle again
 * from disk, and falls back to the built-in rules with a warning if anything is wrong. Install
 * checks a new bundle, stores it, switches the active file to it and asks Active whether the
 * switch took. Reset points the active file back at the built-in rules and leaves stored bundles
 * where they are.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/text.hpp"
#include "builtin/builtin.hpp"
#include "platform/fsops.hpp"
#include "rulesupdate/detail.hpp"
#include "rulesupdate/rulesupdate.hpp"
#include "safefile/safefile.hpp"

namespace kirv::rulesupdate {
namespace {

// Serves both as the Source label and as the word Reset writes to the active file. With another
// word here, activeVersion would refuse files already written.
constexpr std::string_view embeddedSource = "embedded";
constexpr std::string_view bundleSource = "bundle";
// Owner only: read and write for files, plus search for the directory.
constexpr uint32_t fileMode = 0600;
constexpr mode_t dirMode = 0700;
// The active file holds one version and a newline.
constexpr size_t maxActiveBytes = size_t{4} << 10;

// Leaves Protect, Created, MinKirv and File at their defaults; Active fills those in only for a
// bundle.
Result<Rules> embedded() {
  Rules r;
  r.Cleaners = KIRV_TRY(builtin::FS().Sub("cleaners"));
  r.Purge = KIRV_TRY(builtin::FS().Sub("purge"));
  r.Source = embeddedSource;
  r.Version = EmbeddedVersion;
  return r;
}

// The installed bundle of a version, checked as thoroughly as at install:
// the file may have been changed since, or this program may be one that
// cannot read it or that carries newer rules of its own.
Result<Bundle> stored(const env::Env& e, const std::string& version) {
  const std::string file = bundleFile(e, version);
  std::string data = KIRV_TRY(platform::ReadFile(file, MaxBundleBytes));
  std::string sig = KIRV_TRY(platform::ReadFile(file + ".sig", MaxSignatureBytes));
  // The signature is checked before Check parses the data, so unsigned content never reaches the
  // parser.
  if (Status st = Verify(data, sig); !st) {
    if (st.error().Is(ErrBadSignature))
      return Fail(Error::New("its signature no longer matches; the file changed after it was installed"));
    return Fail(st.error());
  }
  auto b = Check(data);
  if (!b) return Fail(b.error().Wrap("this Kirv cannot load it"));
  // The signature covers the content, not the file name: a validly signed bundle stored under
  // another version's name is caught here.
  if (b->Version != version) return Fail(Error::Newf("the file holds version {}", b->Version));
  // An equal version loses too, so after a program update that carries the same rules the built-in
  // copy is used.
  if (compareVersions(b->Version, EmbeddedVersion) <= 0)
    return Fail(Error::Newf("the built-in rules ({}) are newer", EmbeddedVersion));
  return b;
}

}  // namespace

std::string rulesDir(const env::Env& e) { return path::Join({e.StateDir, "rules"}); }
std::string activeFile(const env::Env& e) { return path::Join({rulesDir(e), "active"}); }
// The version goes into the path as given; a name read from the active file has passed
// activeVersion first.
std::string bundleFile(const env::Env& e, std::string_view version) {
  return path::Join({rulesDir(e), std::string(version) + ".json"});
}

Result<std::string> activeVersion(const env::Env& e) {
  const std::string file = activeFile(e);
  auto data = platform::ReadFile(file, maxActiveBytes);
  if (!data) {
    // No file means nothing was ever installed. Other read errors are returned, and Active turns
    // them into a warning.
    if (IsNotExist(data.error())) return std::string(embeddedSource);
    return Fail(data.error().Wrapf("read {}", file));
  }
  std::string v = text::TrimSpace(*data);
  // The name becomes part of a file path, so only a version can pass.
  if (v != embeddedSource && !validVersion(v))
    return Fail(Error::Newf("{} names {}, not a version", file, text::Quote(v)));
  return v;
}

Result<Rules> Active(const env::Env& e) {
  // Loaded first because it is the fallback for the failures below. Only its own failure makes
  // Active return an error.
  Rules builtin = KIRV_TRY(embedded());
  auto version = activeVersion(e);
  if (!version) {
    builtin.Warning = fmt::format("using the built-in rules: {}", version.error().Message());
    return builtin;
  }
  if (*version == embeddedSource) return builtin;

  // Returns the built-in rules with the reason attached. It reads *version, so it may be called
  // only after the version is known to be present.
  auto refused = [&](const Error& err) {
    builtin.Warning = fmt::format("using the built-in rules, not the installed rules {}: {} (see kirv rules status)",
                                  *version, err.Message());
    return builtin;
  };
  auto b = stored(e, *version);
  if (!b) return refused(b.error());
  auto trees = b->FS();
  if (!trees) return refused(trees.error());

  // Starts from an empty Rules, so nothing of the built-in set is mixed into the bundle's.
  Rules r;
  r.Cleaners = trees->Cleaners;
  r.Protect = trees->Protect;
  r.Purge = trees->Purge;
  r.Source = bundleSource;
  r.Version = b->Version;
  r.Created = b->Created;
  r.MinKirv = b->MinKirv;
  r.File = bundleFile(e, *version);
  return r;
}

Result<Bundle> Install(const env::Env& e, std::string_view bundle, std::string_view sig, std::string_view kirvVersion) {
  KIRV_TRY(Verify(bundle, sig));
  Bundle b = KIRV_TRY(Check(bundle));
  if (!kirvAtLeast(kirvVersion, b.MinKirv))
    return Fail(Error::Newf("these rules need Kirv {} or newer; this is Kirv {}", b.MinKirv, kirvVersion));
  // Compares with the rules really in use. If the stored bundle is damaged, that is the built-in
  // version, so installing the same bundle again can repair it.
  Rules current = KIRV_TRY(Active(e));
  if (compareVersions(b.Version, current.Version) <= 0)
    return Fail(Error::Newf("version {} is not newer than the rules in use ({} {})", b.Version, current.Source,
                            current.Version));

  // Byte for byte as received: the signature is checked again at every load.
  KIRV_TRY(platform::MakeDirAll(rulesDir(e), dirMode));
  const std::string file = bundleFile(e, b.Version);
  KIRV_TRY(safefile::Write(e.StateDir, file, bundle, fileMode));
  KIRV_TRY(safefile::Write(e.StateDir, file + ".sig", sig, fileMode));
  // Written last: until then the active file keeps its old content, so a failure between the
  // writes does not select a bundle that lacks its signature.
  KIRV_TRY(safefile::Write(e.StateDir, activeFile(e), b.Version + "\n", fileMode));

  // Active does not fail on a refused bundle, so success has to be read from Source and Version;
  // its warning then says why. The files just written stay in place.
  Rules now = KIRV_TRY(Active(e));
  if (now.Source == bundleSource && now.Version == b.Version) return b;
  return Fail(Error::Newf("installed, but not in use: {}", now.Warning));
}

Status Reset(const env::Env& e) {
  const std::string file = activeFile(e);
  const char* c = KIRV_TRY(path::CStr(file, "lstat"));
  struct stat st;
  // lstat does not follow links, so a dangling link counts as an existing file. A missing rules
  // directory also gives ENOENT.
  if (::lstat(c, &st) != 0) {
    // Never installed anything: the built-in rules are already in use, and
    // nothing is created for them.
    if (errno == ENOENT) return Ok();
    return Fail(Error::Path("lstat", file, errno));
  }
  return safefile::Write(e.StateDir, file, std::string(embeddedSource) + "\n", fileMode);
}

}  // namespace kirv::rulesupdate
