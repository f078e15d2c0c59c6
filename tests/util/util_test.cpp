// The shared basics: error identity, whole lines from many threads, the
// ignored-error report, random names, distinct texts counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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

namespace {

// Line i of writer t: "<t> <i> " and one letter up to its size, then a line
// end. The sizes run from under a page to past a whole pipe's capacity.
std::string numberedLine(int t, int i) {
  constexpr std::size_t kSizes[] = {100, 4095, 4097, 9000, 70000};
  std::string line = std::to_string(t) + " " + std::to_string(i) + " ";
  const std::size_t size = kSizes[static_cast<std::size_t>(t + i) % std::size(kSizes)];
  line.append(size - 1 - line.size(), static_cast<char>('a' + (t * 7 + i) % 26));
  return line + "\n";
}

}  // namespace

// Many threads write long lines into one pipe while another thread reads it:
// every line arrives whole and exactly once. The pipe is shrunk to one page
// and read in small bites, so that nearly every write is cut short or waits.
TEST(WriteAll, LongLinesFromManyThreadsArriveWholeAndOnce) {
  constexpr int kWriters = 8, kLinesEach = 30;
  const struct {
    const char* what;
    bool nonBlocking;  // as a stream another process shares may be: short and refused writes
    bool twoDescriptors;  // two numbers for one pipe, as standard output and error after 2>&1
  } cases[] = {
      {"blocking pipe", false, false},
      {"non-blocking pipe", true, false},
      {"one pipe behind two descriptors", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    ASSERT_GE(::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096), 0);
    if (c.nonBlocking) {
      ASSERT_EQ(::fcntl(writeEnd.Get(), F_SETFL, O_NONBLOCK), 0);
    }
    UniqueFd second(c.twoDescriptors ? ::fcntl(writeEnd.Get(), F_DUPFD_CLOEXEC, 0) : -1);

    std::string received;
    std::thread reader([&] {
      char bite[1000];
      for (;;) {
        const ssize_t n = ::read(readEnd.Get(), bite, sizeof bite);
        if (n > 0) received.append(bite, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) return;
      }
    });
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kWriters; ++t) {
        const int fd = second.Open() && t % 2 == 1 ? second.Get() : writeEnd.Get();
        writers.emplace_back([t, fd] {
          for (int i = 0; i < kLinesEach; ++i) WriteAll(fd, numberedLine(t, i));
        });
      }
    }
    writeEnd.Close();
    second.Close();
    reader.join();

    std::map<std::pair<int, int>, int> seen;
    int broken = 0;
    std::string firstBroken;
    for (std::size_t at = 0; at < received.size();) {
      const std::size_t end = received.find('\n', at);
      const std::string line = received.substr(at, end == std::string::npos ? end : end + 1 - at);
      at = end == std::string::npos ? received.size() : end + 1;
      int t = -1, i = -1;
      if (std::sscanf(line.c_str(), "%d %d ", &t, &i) == 2 && t >= 0 && t < kWriters && i >= 0 &&
          i < kLinesEach && line == numberedLine(t, i)) {
        ++seen[{t, i}];
      } else if (broken++ == 0) {
        firstBroken = line.substr(0, 80);
      }
    }
    EXPECT_EQ(broken, 0) << "lines cut or mixed; the first begins: " << firstBroken;
    EXPECT_EQ(seen.size(), std::size_t{kWriters * kLinesEach}) << "lines missing";
    for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line.first << " " << line.second;
  }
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
