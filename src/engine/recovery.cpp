#include <cxxabi.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/stack.hpp"
#include "text/logformat.hpp"

namespace engine {

namespace {

// A write or read on a connection the peer has gone from, or that was closed
// for time: nobody is left to answer, so such a fault is noted rather than
// answered with 500.
bool isBrokenConnection(const Context& c, const Error& error) {
  if (!c.IsConnectionError(error)) return false;
  const int err = error.Errno();
  return err == EPIPE || err == ECONNRESET || err == ETIMEDOUT;
}

void answerFault(Context& c, const Error& error, const detail::FaultTrace& trace) {
  if (error.Is(RequestBodyTooLarge)) {  // answered 413 already: nothing went wrong here
    c.Abort();
    return;
  }
  const bool broken = isBrokenConnection(c, error);
  const auto now = std::chrono::system_clock::now();
  std::string body;
  if (broken) {
    body = fmt::format("{}\n{}", error.Text(), c.DumpRequest());
  } else {
    body = fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}", text::FormatLogTime(now),
                       c.DumpRequest(), error.Text(), detail::formatTrace(trace));
  }
  // "2026/12/15 13:44:20" in front of every report.
  std::string report = fmt::format("\n\n\x1b[31m{} {}\x1b[0m\n", text::FormatLogTime(now, " "), body);
  WriteErr(report);  // whole, however long the trace
  if (broken) {
    c.NoteError(error);
    c.Abort();
  } else {
    c.AbortWithStatus(500);
  }
}

}  // namespace

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must finish unwinding
    } catch (const Fault& fault) {
      answerFault(c, fault.error(), fault.Trace());
    } catch (const std::exception& e) {
      answerFault(c, Error(e.what()), *detail::captureTrace(0));
    } catch (...) {
      answerFault(c, Error("unknown fault: an exception of a type other than std::exception"),
                  *detail::captureTrace(0));
    }
  };
}

}  // namespace engine
