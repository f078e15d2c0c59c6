// The shared basics: error identity, the ignored-error report, random names.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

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
