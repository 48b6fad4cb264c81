// Installed apps: the .app bundles in the two application folders, read
// from their Info.plist, and the test that tells apps that come with macOS
// apart.
//
// Nothing here changes anything. Property lists are read through the
// system's plutil, started with an explicit argument list through the
// run's host.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/shape.hpp"
#include "env/env.hpp"

namespace kirv::apps {

// One installed bundle.
struct App {
  std::string Path;  // as found: the application folder joined with the entry names
  std::string ID;    // CFBundleIdentifier; empty when missing or unreadable
  std::string Name;  // CFBundleName, else FileName()
  std::string Executable;
  std::string Version;  // CFBundleShortVersionString

  // The last element of Path without its extension: Foo for Foo.app.
  std::string FileName() const;
};

// Every installed app, in the order found: the bundles (a name ending in
// ".app" in any case) in each application folder of e's host (AppDirs),
// and one level deeper inside its other folders. A folder that does not exist is passed over;
// another read error of an application folder fails the listing. A bundle
// whose Info.plist cannot be read is listed with its file name as its name.
// A cancelled ctx gives the apps found so far and the cancellation.
Result<std::vector<App>> List(const Context& ctx, const env::Env& e);

// A property list file as a JSON object, through plutil, which host runs.
// Only a regular file (links followed) of at most 1 MiB is read. Errors: the file's own
// read error; "PATH is not a readable property list: WHY", WHY being "not a
// regular file", "larger than 1048576 bytes", plutil's complaint or why it
// did not run or end (a cancellation still matches); "PATH is not a
// dictionary: CAUSE".
Result<json::Value> ReadPlist(const Context& ctx, const env::Host& host, const std::string& path);

// Whether a bundle id is Apple's: lower-cased, it begins with "com.apple.".
bool IsApple(std::string_view id);

// Whether id may stand as a bundle id in a command line: it holds a ".",
// neither "/" nor a blank, and does not begin with ".". The empty id is not
// valid.
bool ValidBundleID(std::string_view id);

// The command an "uninstall" item may run: tccutil reset All BUNDLE-ID, the
// bundle id being the one word its plan supplies.
std::vector<CommandShape> CommandShapes();

}  // namespace kirv::apps
