// Internals of apps that its tests reach.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/dir.hpp"

namespace kirv::apps {

// The Library sub-folders searched by bundle id for an uninstall, in order.
inline constexpr std::array<std::string_view, 13> idFolders = {"Application Scripts",
                                                               "Application Support",
                                                               "Caches",
                                                               "Containers",
                                                               "Cookies",
                                                               "Group Containers",
                                                               "HTTPStorages",
                                                               "LaunchAgents",
                                                               "Logs",
                                                               "Preferences",
                                                               "Preferences/ByHost",
                                                               "Saved Application State",
                                                               "WebKit"};
// The same without "Application Scripts" and "LaunchAgents": an app's data,
// which a reset clears.
inline constexpr std::array<std::string_view, 11> dataFolders = {"Application Support",
                                                                 "Caches",
                                                                 "Containers",
                                                                 "Cookies",
                                                                 "Group Containers",
                                                                 "HTTPStorages",
                                                                 "Logs",
                                                                 "Preferences",
                                                                 "Preferences/ByHost",
                                                                 "Saved Application State",
                                                                 "WebKit"};
// The sub-folders searched by the app's name.
inline constexpr std::array<std::string_view, 3> nameFolders = {"Application Support", "Caches", "Logs"};

// Whether the entry named n (lower-cased) in the Library sub-folder folder
// belongs to the app whose bundle id is id (lower-cased).
bool matchID(std::string_view folder, std::string_view n, std::string_view id);

using Entry = platform::NamedEntry;
// A folder's entries sorted by name, each marked a folder only by its own
// type. The folder itself may be a link.
Result<std::vector<Entry>> readDir(const std::string& dir);

}  // namespace kirv::apps
