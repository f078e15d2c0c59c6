/*
 * Turns counters held in memory into Prometheus text. A scrape enters at Registry::Render, which
 * passes one Writer through the collectors; their samples end in labelsAndValue, where a line is
 * laid out and label values are escaped. Observe may run meanwhile on other threads, adding to
 * relaxed atomics, so a scrape is not one frozen moment.
 */
#include "metrics/metrics.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace metrics {

namespace {

// These three characters would end or split a quoted label value: a"b goes out as a\"b.
void appendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

std::string formatDouble(double v) { return fmt::format("{}", v); }

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds took) noexcept {
  const double seconds = std::chrono::duration<double>(took).count();
  // The first bound not below the duration, so bounds are inclusive as "le" demands: 5 ms lands in
  // 0.005, 6 ms in 0.01. Above 10 s this is end(), index 16, the extra last bucket.
  const auto at = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds);
  buckets_[static_cast<std::size_t>(at - kDurationBounds.begin())].Inc();
  // A negative duration adds 0; cast unsigned, it would add nearly 2^64.
  sumNanos_.Inc(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
}

std::uint64_t Histogram::Count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& b : buckets_) n += b.Value();
  return n;
}

void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Writer::labelsAndValue(std::string_view name, Labels labels, std::string_view extraName,
                            std::string_view extraValue, std::string_view value) {
  text_ += name;
  if (labels.size() != 0 || !extraName.empty()) {
    // The first label opens the brace and later ones get a comma; without labels no braces are
    // written.
    char sep = '{';
    auto label = [&](std::string_view n, std::string_view v) {
      text_ += sep;
      text_ += n;
      text_ += "=\"";
      appendEscaped(text_, v);
      text_ += '"';
      sep = ',';
    };
    for (const auto& [n, v] : labels) label(n, v);
    if (!extraName.empty()) label(extraName, extraValue);
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

void Writer::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  labelsAndValue(name, labels, {}, {}, fmt::format("{}", value));
}

void Writer::Sample(std::string_view name, Labels labels, std::int64_t value) {
  labelsAndValue(name, labels, {}, {}, fmt::format("{}", value));
}

void Writer::Sample(std::string_view name, Labels labels, double value) {
  labelsAndValue(name, labels, {}, {}, formatDouble(value));
}

void Writer::Histogram(std::string_view name, Labels labels, const metrics::Histogram& h) {
  // Buckets are read one by one while requests go on, so the count is their
  // sum: the "+Inf" bucket and _count always agree.
  const std::string bucket = fmt::format("{}_bucket", name);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
    // Stored counts 3, 0, 2 go out as 3, 3, 5.
    cumulative += h.buckets_[i].Value();
    labelsAndValue(bucket, labels, "le", formatDouble(kDurationBounds[i]), fmt::format("{}", cumulative));
  }
  cumulative += h.buckets_.back().Value();
  labelsAndValue(bucket, labels, "le", "+Inf", fmt::format("{}", cumulative));
  // Read after the buckets, so it may include a duration the count lacks.
  labelsAndValue(fmt::format("{}_sum", name), labels, {}, {},
                 formatDouble(static_cast<double>(h.sumNanos_.Value()) / 1e9));
  labelsAndValue(fmt::format("{}_count", name), labels, {}, {}, fmt::format("{}", cumulative));
}

std::string Registry::Render() const {
  Writer w;
  for (const auto& collect : collectors_) collect(w);
  return w.Text();
}

}  // namespace metrics
