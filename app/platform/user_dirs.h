// The user's well-known folders on Linux: the configuration folder ($XDG_CONFIG_HOME, else
// ~/.config) and the Desktop, Documents and Downloads folders the XDG user-dirs file
// (user-dirs.dirs in the configuration folder) names, with the English defaults under the home
// folder when the file or its line is absent. Read afresh on every call. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

enum class UserDir { kDesktop, kDocuments, kDownloads };

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; empty when the home folder
// is unknown.
std::string xdgConfigHome();

// The folder from the user-dirs text `file` (its XDG_DESKTOP_DIR, XDG_DOCUMENTS_DIR or
// XDG_DOWNLOAD_DIR line: "$HOME/..." or an absolute path, in double quotes), else `home` joined
// with "Desktop", "Documents" or "Downloads". "$HOME/" gives the home folder itself (the user
// turned that folder off); a value that is neither "$HOME/..." nor absolute gives the default.
std::string userDirFrom(std::string_view file, UserDir which, const std::string& home);

// The folder on this machine, from the user-dirs file when it can be read.
std::string userDir(UserDir which);

}  // namespace tavrin
