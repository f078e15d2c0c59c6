/*
 * Makes the layer that times the rest of the chain and logs one access record after it returns.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "engine/engine.hpp"
#include "text/logformat.hpp"

namespace engine {

HandlerFunc Logger() {
  const char* term = std::getenv("TERM");
  const bool colors = ::isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
  return [colors](Context& c) {
    const auto start = std::chrono::steady_clock::now();
    // An exception leaving Next would skip the record, so the layer that catches faults has to sit
    // further in.
    c.Next();
    // The steady clock is not moved by adjustments of the system time, which only the completion
    // stamp uses.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string clientIp = c.ClientIp();
    const text::AccessRecord record{
        .completed = std::chrono::system_clock::now(),
        .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
        .status = c.Status(),
        .clientIp = clientIp,
        .method = c.Method(),
        .path = c.Path(),
        .rawQuery = c.RawQuery(),
        .errors = c.Errors(),
    };
    c.Log(text::FormatAccessRecord(record, colors));
  };
}

}  // namespace engine
