#include "support/isolated_main.hpp"

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

int RunTestsUnlessCiLacks(int argc, char** argv, const std::string& unavailable, std::string_view need) {
  const char* ci = std::getenv("CI");
  if (!unavailable.empty() && ci != nullptr && std::string_view(ci) == "true") {
    std::cerr << need << " in CI: " << unavailable << "\n";
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
