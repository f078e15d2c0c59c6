// The shared basics: error identity, the ignored-error report, random names,
// distinct texts counted.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "util.hpp"

TEST(Error, IdentityNotText) {
  const Error shared("arp entry not found");
  const Error copy = shared;
  EXPECT_TRUE(copy.Is(shared));
  EXPECT_FALSE(Error("arp entry not found").Is(shared));
  EXPECT_EQ(Error::FromErrno("open /x", ENOENT).Text(), "open /x: No such file or directory");
}

TEST(LoudIgnore, ReportsOnlyErrors) {
  CapturedFd err(2);
  loudIgnore({});
  loudIgnore(Failure("exit status 1"));
  loudIgnoreFn([] { return Result<>{}; });
  loudIgnoreFn([]() -> Result<> { return Failure("signal: killed"); });
  EXPECT_EQ(err.Take(), "\nIGNORED ERROR: exit status 1\n\nIGNORED ERROR: signal: killed\n");
}

TEST(LoudIgnore, GuardRunsOnEveryWayOut) {
  CapturedFd err(2);
  int runs = 0;
  auto step = [&]() -> Result<> {
    ++runs;
    return Failure("destroy failed");
  };
  { LoudIgnoreOnExit guard(step); }
  EXPECT_THROW(
      {
        LoudIgnoreOnExit guard(step);
        throw std::runtime_error("fault");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(err.Take(), "\nIGNORED ERROR: destroy failed\n\nIGNORED ERROR: destroy failed\n");
}

TEST(RandStringBytes, LettersOnlyAndVaried) {
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto name = RandStringBytes(16);
        std::lock_guard lock(mutex);
        seen.insert(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1000u);  // no repeats among a thousand draws
  std::set<char> letters;
  for (const auto& name : seen) {
    ASSERT_EQ(name.size(), 16u);
    for (char c : name) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << name;
      letters.insert(c);
    }
  }
  EXPECT_EQ(letters.size(), 52u) << "every letter, first and last included, can be drawn";
}

TEST(CountDistinct, CountsEachTextOnce) {
  // Enough items to make the table grow several times, each text many times.
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("10.0." + std::to_string(i % 300) + ".1");
  const std::vector<std::string_view> manyViews(many.begin(), many.end());

  const struct {
    const char* what;
    std::vector<std::string_view> items;
    std::size_t want;
  } cases[] = {
      {"none", {}, 0},
      {"one", {"10.0.0.1"}, 1},
      {"repeats", {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.1"}, 2},
      {"prefixes of one another", {"1", "10", "100", "", "10"}, 4},
      {"5,000 items of 300 texts", manyViews, 300},
  };
  for (const auto& c : cases) EXPECT_EQ(CountDistinct(c.items), c.want) << c.what;
}
