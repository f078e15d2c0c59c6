// What operators watch: the metrics listener and systemd's readiness notice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "metrics/metrics.hpp"
#include "sets/allowlist.hpp"
#include "util.hpp"

// Opens the metrics listener on address (METRICS_LISTEN), serving only GET /metrics:
// the API engine's requests and connections, the production sets' own (the
// tool runs, size, capacity, snapshot writes when kept), the sync
// request's outcome, the process and the build, and what more adds (the etcd
// watch). None (and no socket) when METRICS_LISTEN is empty.
[[nodiscard]] Result<std::unique_ptr<engine::Server>> ListenMetrics(
    const std::string& address, const engine::Engine& api, const sets::AllowList& prodSets,
    const std::vector<metrics::Registry::Collector>& more = {});

// Tells systemd that the agent serves, when it runs the agent with
// NOTIFY_SOCKET; otherwise does nothing. A failed notice is only reported.
void NotifyReady();
