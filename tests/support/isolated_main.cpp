#include "support/isolated_main.hpp"

#include <iostream>

#include <gtest/gtest.h>

#include "support/ci.hpp"

int RunTestsUnlessCiLacks(int argc, char** argv, const std::string& unavailable, std::string_view need) {
  if (!unavailable.empty() && InCi()) {
    std::cerr << need << " in CI: " << unavailable << "\n";
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
