// Installed apps: the .app bundles in the two application folders, read
// from their Info.plist; what a user typed resolved to them; the test that
// tells apps that come with macOS apart; and the entries an app leaves in the
// Library folder of the home folder.
//
// Nothing here changes anything. Leftovers are found by listing each Library
// sub-folder and comparing the names found there with the app's id or name,
// never by building a path from an app's name or id: an Info.plist is
// outside text, and a name such as "../Documents" must match nothing.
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
// another read error of an application folder fails the listing. Each
// Info.plist is read by plist::ReadPlist (an XML one in process, any other
// through one plutil run); a bundle whose Info.plist cannot be read is listed
// with its file name as its name.
// A cancelled ctx gives the apps found so far and the cancellation.
Result<std::vector<App>> List(const Context& ctx, const env::Env& e);

// Whether a bundle id is Apple's: lower-cased, it begins with "com.apple.".
bool IsApple(std::string_view id);

// Whether id may stand as a bundle id in a command line: 1 to 255 ASCII
// letters, digits, ".", "-" and "_", beginning with a letter or a digit and
// holding at least one ".". Nothing else (a blank, a tab, a line break, a
// "/", a leading "-") can then reach the program that takes it.
bool ValidBundleID(std::string_view id);

// The command an "uninstall" item may run: tccutil reset All BUNDLE-ID, the
// bundle id being the one word its plan supplies.
std::vector<CommandShape> CommandShapes();
// The apps of all that a typed query names: a query holding "/" is a path,
// made absolute against the current folder and cleaned, matching the app at
// that path (case ignored); any other query matches the app whose ID equals
// it, or whose Name or FileName equals it less a final ".app" (case ignored
// throughout). In list order; no match (or a path that cannot be made
// absolute) gives none.
std::vector<App> Find(const std::vector<App>& all, std::string_view query);

// The other apps of all (by Path) that share app's bundle id (when it has
// one; case ignored), and those whose Name, else FileName, equals app's Name
// (case ignored). One app can be in both.
struct Namesakes {
  std::vector<App> SameID;
  std::vector<App> SameName;
};
Namesakes Others(const std::vector<App>& all, const App& app);

// One entry of ~/Library that belongs to an app.
struct Leftover {
  std::string Path;     // home, "Library", Folder, the entry's name
  std::string Folder;   // the Library sub-folder as the tables write it ("Preferences/ByHost")
  bool ByName = false;  // found by the app's name rather than its bundle id
};

// What a search of ~/Library found: the leftovers by Path (byte order), and
// the sub-folders macOS refused to list (typically without Full Disk
// Access), each once, as full paths.
struct LeftoverSearch {
  std::vector<Leftover> Found;
  std::vector<std::string> Unreadable;
};

// The entries of an app in ~/Library: by bundle id (when not empty) in the
// 13 folders an uninstall clears, then by name (when not empty) in
// "Application Support", "Caches" and "Logs"; an entry found both ways is a
// by-id one. A missing sub-folder is passed over, a refused one is listed in
// Unreadable; any other read error fails the search.
Result<LeftoverSearch> Leftovers(const env::Env& e, std::string_view id, std::string_view name);
// The same with the 11 folders of an app's data: a reset leaves its
// "Application Scripts" and "LaunchAgents" alone.
Result<LeftoverSearch> DataLeftovers(const env::Env& e, std::string_view id, std::string_view name);

// Whether this user may move path: host's write test passes for the path and
// for the folder that holds it.
bool Movable(const env::Host& host, const std::string& path);

}  // namespace kirv::apps
