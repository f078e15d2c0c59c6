// The runner of the `ipset` tool: its own PATH search, one child per run
// started without a shell and with an environment of its own, both outputs
// collected, a time limit on every run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metrics/metrics.hpp"
#include "util.hpp"

// How long a run may take before it is killed. A single command touches one
// entry and ends in milliseconds; a bulk restore grows with its lines. The
// defaults are the binary's (docs/operations.md gives the reasons); tests
// hand in small ones.
struct ToolLimits {
  std::chrono::milliseconds Single{10'000};
  std::chrono::microseconds PerLine{200};

  std::chrono::milliseconds ForLines(std::size_t lines) const {
    return Single + std::chrono::duration_cast<std::chrono::milliseconds>(PerLine * lines);
  }
};

// How one run ended: exactly one of these.
struct RunSucceeded {};
// The tool ran and ended unsuccessfully on its own: "exit status N", or
// "signal: ..." for a signal the agent did not send. It gave an answer: no.
struct RanAndFailed {
  Error Why;
};
// The tool gave no answer at all: it could not be found or started, its
// output could not be collected, or it outlived its time limit and was
// killed ("signal: killed").
struct NeverRan {
  Error Why;
};
using RunOutcome = std::variant<RunSucceeded, RanAndFailed, NeverRan>;

struct IpsetRun {
  std::string Stdout;  // empty unless the run succeeded (or went to a sink)
  std::string Stderr;  // whatever the tool wrote there, however it ended
  RunOutcome Outcome;

  // The outcome as the callers that only care about success see it.
  [[nodiscard]] Result<> Err() const;
};

struct RunOptions {
  std::chrono::milliseconds Limit = ToolLimits{}.Single;
  // Standard input: /dev/null, or a pipe carrying this text.
  std::optional<std::string_view> Input;
  // When set (and Input is not), standard input is a pipe carrying what this
  // writes into its argument, piece after piece, as the tool reads them; an
  // empty piece ends the input. So a large script is never held whole.
  std::function<void(std::string&)> InputPieces;
  // When set, standard output goes here piece by piece as it is read
  // instead of into Stdout, so that a large listing is never held whole.
  std::function<void(std::string_view)> StdoutSink;
};

// Runs the `ipset` found on PATH with the given arguments (argument 0 is
// added). The child's environment is PATH and LC_ALL=C only: nothing of the
// agent's settings, its key above all. The child gets its own process group, so a run cut off at its
// limit is killed together with anything it started. The process must
// ignore SIGPIPE (the agent does from start-up on): a tool that exits
// without reading its input costs a failed write, not the agent.
IpsetRun runIpsetCommand(const std::vector<std::string>& args, const RunOptions& options = {});

// agent_ipset_runs_total by sub-command and outcome ("ok", "exit_status",
// "signal", "not_found", "time_limit", "not_started") and
// agent_ipset_run_duration_seconds by sub-command, over every run so far.
void WriteIpsetMetrics(metrics::Writer& w);
