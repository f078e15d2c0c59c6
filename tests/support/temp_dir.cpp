#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;  // nothing to do about it in a destructor
  std::filesystem::remove_all(path_, ignored);
}
