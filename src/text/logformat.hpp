// The access-log record written after every request, with its time stamp and
// elapsed-time texts.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "util.hpp"

namespace text {

struct AccessRecord {
  std::chrono::system_clock::time_point completed;
  std::chrono::nanoseconds elapsed;
  int status;
  std::string_view clientIp;
  std::string_view method;
  std::string_view path;      // decoded path
  std::string_view rawQuery;  // appended as "?" + rawQuery when not empty
  std::span<const Error> errors;
};

// The whole record, its error lines included, ending with a line feed.
std::string FormatAccessRecord(const AccessRecord& r, bool colors);

// "2026/12/15 - 13:44:20" in the local time zone; between goes between the
// date and the time.
std::string FormatLogTime(std::chrono::system_clock::time_point t, std::string_view between = " - ");

// A duration as Go prints one: 250ns, 1.5µs, 1.5ms, 2.25s, 1h0m0s; zero is
// "0s". Past one minute it is first truncated to whole seconds (90.5s: 1m30s).
std::string FormatElapsed(std::chrono::nanoseconds d);

}  // namespace text
