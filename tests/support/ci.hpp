// Whether the tests run in CI (CI=true), where every check must run: a
// reason to skip there is a failure instead.
#pragma once

#include <cstdlib>
#include <string_view>

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}
