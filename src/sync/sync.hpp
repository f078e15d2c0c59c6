// The one sync request after start-up: a POST to the web application's
// "/agent/sync" carrying the API key, so that it pushes the allowed addresses.
// The start-up task and the redirect loop live here; proxy.hpp, url.hpp and
// transfer.hpp are the unit's inner parts.
//
//   std::thread(notifyWebApp, SyncSettings{...}, RetryDelays{}).detach();
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "metrics/metrics.hpp"
#include "util.hpp"

// What the sync task needs of the settings.
struct SyncSettings {
  std::string webAppAddress;  // WEB_HOST
  std::string apiKey;         // API_KEY
  bool retry = false;         // WEB_SYNC_RETRY=1
};

// With retry on: the pause after the first failed request, doubled after
// each further one up to the last; each pause is drawn from its upper half.
struct RetryDelays {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds last{300'000};

  // The delay that follows delay.
  [[nodiscard]] std::chrono::milliseconds After(std::chrono::milliseconds delay) const {
    return std::min(delay * 2, last);
  }
};

// The pause slept for a delay: drawn from its upper half.
[[nodiscard]] std::chrono::milliseconds RetryPause(std::chrono::milliseconds delay);

// The sync task's body, run once on a thread of its own that nobody waits
// for: waits 500 ms, sends the request, reports a failure through loudIgnore.
// With retry on, sends it again after each failure or answer other than 200,
// until one is answered 200.
void notifyWebApp(SyncSettings settings, RetryDelays delays = {});

// Sends the request to webAppAddress + "/agent/sync" with the key in
// "X-Api-Key" and reads only the final status. Writes a warning when WEB_HOST
// is empty or the status is not 200; returns an error (method, URL with any
// password masked, cause) when the exchange fails, and otherwise whether the
// matter is settled: answered 200, or nothing to send.
[[nodiscard]] Result<bool> requestWebAppSync(const SyncSettings& settings);

// agent_sync_requests_total by outcome: "ok" (status 200), "bad_status"
// (another status), "failed" (no answer) and "skipped" (WEB_HOST empty).
void WriteSyncMetrics(metrics::Writer& w);
