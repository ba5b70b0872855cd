// TempDir: a fresh private folder under the system's temporary folder for one test, removed with
// everything in it when the object goes. Not shared between threads.
#pragma once

#include <string>

namespace tavrin {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tavrin
