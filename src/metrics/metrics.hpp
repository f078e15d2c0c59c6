// Counters, gauges and duration histograms that the request path updates
// without a lock, and their rendering in the Prometheus text format 0.0.4.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations from a tenth of a millisecond (a request answered from memory)
// to ten seconds (a tool run near its time limit), in seconds.
inline constexpr std::array<double, 16> kDurationBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

class Histogram {
 public:
  void Observe(std::chrono::nanoseconds took) noexcept;
  // Durations observed so far.
  std::uint64_t Count() const noexcept;

 private:
  friend class Writer;
  // Per bucket, not cumulative; the last one is above every bound.
  std::array<Counter, kDurationBounds.size() + 1> buckets_;
  Counter sumNanos_;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds one exposition. Every sample of a family follows its Family() call.
class Writer {
 public:
  // The family's HELP and TYPE lines ("counter", "gauge", "histogram").
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // The _bucket, _sum and _count lines of one histogram of the family name.
  void Histogram(std::string_view name, Labels labels, const metrics::Histogram& h);

  const std::string& Text() const { return text_; }

 private:
  void labelsAndValue(std::string_view name, Labels labels, std::string_view extraName,
                      std::string_view extraValue, std::string_view value);
  std::string text_;
};

// What a scrape shows: collectors added at start-up, before serving begins,
// and called in that order on every scrape.
class Registry {
 public:
  using Collector = std::function<void(Writer&)>;
  void Add(Collector collector) { collectors_.push_back(std::move(collector)); }
  std::string Render() const;

 private:
  std::vector<Collector> collectors_;
};

// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds of this process; a value the system won't give
// is left out.
Registry::Collector ProcessMetrics();

}  // namespace metrics
