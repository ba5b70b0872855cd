// The throwaway home of a benchmark program: the owner's folders are never touched. The program
// puts its workspace under ~/Documents, its key and autostart entry under ~/.config and reads the
// settings of the data directory, so HOME, the XDG folders and TAVRIN_HOME all point into one
// fresh folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ids.h"

namespace tavrin::bench {

// Makes <tmp>/tavrin-bench-<name>-<id> and its "data" folder (owner only) and sets HOME there,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME below it and TAVRIN_HOME to
// "data", so the default workspace is its Documents/Tavrin Workspace. Children started later
// inherit it. Returns the folder; the caller removes it at the end.
inline std::filesystem::path benchHome(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("tavrin-bench-" + name + "-" + newID());
  fs::create_directories(home / "data");
  // Private, as mkdtemp makes folders and as the program keeps its data folder.
  fs::permissions(home, fs::perms::owner_all);
  fs::permissions(home / "data", fs::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("TAVRIN_HOME", (home / "data").c_str(), 1);
  return home;
}

}  // namespace tavrin::bench
