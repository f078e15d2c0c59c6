#include "text/logformat.hpp"

#include <array>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Padding counts characters, not bytes, so that "µs" takes one column.
void AppendPadded(std::string& out, std::string_view s, std::size_t width, bool right) {
  const std::size_t n = RuneCount(s);
  const std::size_t pad = n < width ? width - n : 0;
  if (right) out.append(pad, ' ');
  out += s;
  if (!right) out.append(pad, ' ');
}

// v / unit with up to `decimals` digits after the point, trailing zeros and
// a bare point dropped.
void AppendFraction(std::string& out, std::uint64_t v, std::uint64_t unit, int decimals) {
  ascii::AppendDecimal(out, v / unit);
  std::uint64_t frac = v % unit;
  if (frac == 0) return;
  std::array<char, 9> digits{};  // nanoseconds in a second: nine at most
  const auto n = static_cast<std::size_t>(decimals);
  for (std::size_t k = n; k-- > 0;) {
    digits[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  std::string_view shown(digits.data(), n);
  shown = shown.substr(0, shown.find_last_not_of('0') + 1);
  out += '.';
  out += shown;
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t, std::string_view between) {
  // A second's records share its date and time: worked out once per second
  // and thread. The zone is part of what is kept, as tzset() last left it
  // (localtime_r reads no other), so a change of zone is never missed.
  struct Second {
    std::time_t secs = -1;
    long zone = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    std::string date, time;
  };
  thread_local Second kept;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != kept.secs || ::timezone != kept.zone || ::daylight != kept.daylight ||
      ::tzname[0] != kept.names[0] || ::tzname[1] != kept.names[1]) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    kept.date.clear();
    ascii::AppendDecimal(kept.date, tm.tm_year + 1900, 4);
    kept.date += '/';
    ascii::AppendDecimal(kept.date, tm.tm_mon + 1, 2);
    kept.date += '/';
    ascii::AppendDecimal(kept.date, tm.tm_mday, 2);
    kept.time.clear();
    ascii::AppendDecimal(kept.time, tm.tm_hour, 2);
    kept.time += ':';
    ascii::AppendDecimal(kept.time, tm.tm_min, 2);
    kept.time += ':';
    ascii::AppendDecimal(kept.time, tm.tm_sec, 2);
    // Read after localtime_r, which sets the zone on its first call.
    kept.secs = secs;
    kept.zone = ::timezone;
    kept.daylight = ::daylight;
    kept.names[0] = ::tzname[0];
    kept.names[1] = ::tzname[1];
  }
  out += kept.date;
  out += between;
  out += kept.time;
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t, std::string_view between) {
  std::string out;
  AppendLogTime(out, t, between);
  return out;
}

std::string FormatElapsed(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  // Past a minute the fraction of a second is noise in an access log.
  if (d > 1min) d = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (d == 0ns) return "0s";

  std::string out;
  const std::int64_t count = d.count();
  // The magnitude as unsigned, so that the most negative count stays exact.
  std::uint64_t v = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out += '-';
    v = ~v + 1;
  }
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kSec = 1000 * kMs, kMin = 60 * kSec,
                          kHour = 60 * kMin;
  if (v < kUs) {
    ascii::AppendDecimal(out, v);
    out += "ns";
  } else if (v < kMs) {
    AppendFraction(out, v, kUs, 3);
    out += "\u00b5s";
  } else if (v < kSec) {
    AppendFraction(out, v, kMs, 6);
    out += "ms";
  } else {
    if (v >= kHour) {
      ascii::AppendDecimal(out, v / kHour);
      out += 'h';
    }
    if (v >= kMin) {
      ascii::AppendDecimal(out, v / kMin % 60);
      out += 'm';
    }
    AppendFraction(out, v % kMin, kSec, 9);
    out += 's';
  }
  return out;
}

std::string FormatAccessRecord(const AccessRecord& r, bool colors) {
  const std::string_view statusColor = colors ? StatusColor(r.status) : "";
  const std::string_view methodColor = colors ? MethodColor(r.method) : "";
  const std::string_view reset = colors ? kReset : "";

  std::string out;
  out.reserve(112 + r.path.size() + r.rawQuery.size());
  out += "[AGENT] ";
  AppendLogTime(out, r.completed, " - ");
  out += " |";
  out += statusColor;
  out += ' ';
  AppendPadded(out, std::to_string(r.status), 3, true);
  out += ' ';
  out += reset;
  out += "| ";
  AppendPadded(out, FormatElapsed(r.elapsed), 13, true);
  out += " | ";
  AppendPadded(out, r.clientIp, 15, true);
  out += " |";
  out += methodColor;
  out += ' ';
  AppendPadded(out, r.method, 7, false);
  out += ' ';
  out += reset;
  out += ' ';
  if (r.rawQuery.empty()) {
    AppendQuoted(out, r.path);
  } else {
    std::string target(r.path);
    target += '?';
    target += r.rawQuery;
    AppendQuoted(out, target);
  }
  out += '\n';
  for (std::size_t k = 0; k < r.errors.size(); ++k) {
    out += fmt::format("Error #{:02}: {}\n", k + 1, r.errors[k].Text());
  }
  return out;
}

}  // namespace text
