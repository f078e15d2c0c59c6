// The counters under concurrent updates and the exposition's text: histogram
// buckets at their bounds, label escaping, a registry's collectors in order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/table.hpp"

namespace {

using namespace std::chrono_literals;

// The text's final line end yields no extra entry, so the size of the result is the number of
// lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sum is kept as text because the test also fixes how seconds are printed: 1 ms and 1 ns must
// read 0.001000001, without rounding.
struct BucketCase {
  const char* name;
  std::chrono::nanoseconds took;
  const char* firstBucket;  // the smallest "le" that counts it
  const char* sum;
};
PRINT_TABLE_ROW_AS(BucketCase, name)

class HistogramBuckets : public ::testing::TestWithParam<BucketCase> {};

// Bounds are inclusive ("le"), buckets cumulative, and +Inf and _count agree.
TEST_P(HistogramBuckets, CountsTheDurationFromItsBucketOn) {
  const auto& p = GetParam();
  metrics::Histogram h;
  h.Observe(p.took);
  metrics::Writer w;
  w.Histogram("d_seconds", {{"route", "/r"}}, h);
  const auto got = lines(w.Text());
  // One line for each bound, then three more: the +Inf bucket, the sum and the count.
  ASSERT_EQ(got.size(), metrics::kDurationBounds.size() + 3);
  bool counted = false;
  // Leaves out the last two lines, the sum and the count, and so still covers the +Inf bucket.
  // ASSERT above guarantees that those lines exist.
  for (std::size_t i = 0; i + 2 < got.size(); ++i) {
    const auto& line = got[i];
    // Cuts out the text between le=" and the closing quote and brace; the 4 is the length of le=".
    // The bound is taken from the line itself, so the comparison below checks the rest of the line
    // and the count.
    const auto le = line.substr(line.find("le=\"") + 4, line.find("\"}") - line.find("le=\"") - 4);
    // Stays true once set, because buckets are cumulative. For 1 ms and 1 ns the buckets up to
    // 0.001 must show 0 and those from 0.0025 on must show 1.
    counted = counted || le == p.firstBucket;
    EXPECT_EQ(line, "d_seconds_bucket{route=\"/r\",le=\"" + le + "\"} " + (counted ? "1" : "0"));
  }
  // Without this, an expected bucket missing from the output would go unnoticed while every line
  // showed 0.
  EXPECT_TRUE(counted) << w.Text();
  EXPECT_EQ(got[got.size() - 2], std::string("d_seconds_sum{route=\"/r\"} ") + p.sum);
  EXPECT_EQ(got.back(), "d_seconds_count{route=\"/r\"} 1");
}

INSTANTIATE_TEST_SUITE_P(Table, HistogramBuckets,
                         ::testing::Values(BucketCase{"Zero", 0ns, "0.0001", "0"},
                                           BucketCase{"OnTheFirstBound", 100us, "0.0001", "0.0001"},
                                           BucketCase{"OnAMiddleBound", 1ms, "0.001", "0.001"},
                                           BucketCase{"JustAboveABound", 1ms + 1ns, "0.0025", "0.001000001"},
                                           BucketCase{"OnTheLastBound", 10s, "10", "10"},
                                           BucketCase{"AboveEveryBound", 11s, "+Inf", "11"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Exposition, EscapesLabelValuesAndKeepsFamiliesInOrder) {
  metrics::Registry registry;
  registry.Add([](metrics::Writer& w) {
    w.Family("a_total", "counter", "First.");
    // The value holds the three characters that need escaping: a backslash, quotes and a line end,
    // which unescaped would split the sample in two. The labels must also stay in the order given,
    // path before m.
    w.Sample("a_total", {{"path", "back\\slash \"quoted\"\nnext"}, {"m", "GET"}}, std::uint64_t{3});
  });
  registry.Add([](metrics::Writer& w) {
    w.Family("b", "gauge", "Second.");
    // With no labels the sample is printed without braces.
    w.Sample("b", {}, std::int64_t{-2});
    w.Sample("b", {{"k", "v"}}, 0.5);
  });
  EXPECT_EQ(registry.Render(),
            "# HELP a_total First.\n# TYPE a_total counter\n"
            "a_total{path=\"back\\\\slash \\\"quoted\\\"\\nnext\",m=\"GET\"} 3\n"
            "# HELP b Second.\n# TYPE b gauge\n"
            "b -2\nb{k=\"v\"} 0.5\n");
}

// Threads that update one counter and one histogram at once lose nothing.
TEST(Concurrency, UpdatesFromManyThreadsAllCount) {
  metrics::Counter counter;
  metrics::Histogram histogram;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Inc();
        histogram.Observe(1ms);
      }
    });
  }
  // The totals are read only after every thread has ended, so they must be exact: 4 times 20000 is
  // 80000 for both.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(histogram.Count(), std::uint64_t{kThreads * kEach});
}

}  // namespace
