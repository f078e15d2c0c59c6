// A directory of the test's own under the system's temporary directory,
// removed with all it holds when the object goes: at the end of the scope,
// and also when a failed assertion returns early or a throw leaves it.
#pragma once

#include <filesystem>
#include <string>

class TempDir {
 public:
  // Makes <tmp>/<prefix>XXXXXX; throws when it can't.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};
