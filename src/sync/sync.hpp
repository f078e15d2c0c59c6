// The one sync request after start-up: a POST to the web application's
// "/agent/sync" carrying the API key, so that it pushes the allowed addresses.
// The start-up task and the redirect loop live here; proxy.hpp, url.hpp and
// transfer.hpp are the unit's inner parts.
//
//   std::thread(notifyWebApp).detach();  // once, from start-up
#pragma once

#include "metrics/metrics.hpp"
#include "util.hpp"

// The sync task's body, run once on a thread of its own that nobody waits
// for: waits 500 ms, sends the request, reports a failure through loudIgnore.
void notifyWebApp();

// Sends the request to webAppAddress + "/agent/sync" with the key in
// "X-Api-Key" and reads only the final status. Writes a warning and returns
// none when WEB_HOST is empty or the status is not 200; returns an error
// (method, URL with any password masked, cause) when the exchange fails.
[[nodiscard]] Result<> requestWebAppSync();

// agent_sync_requests_total by outcome: "ok" (status 200), "bad_status"
// (another status), "failed" (no answer) and "skipped" (WEB_HOST empty).
void WriteSyncMetrics(metrics::Writer& w);
