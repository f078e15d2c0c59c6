// The one sync request after start-up: a POST to the web application's
// "/agent/sync" carrying the API key, so that it pushes the allowed addresses.
#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "util.hpp"

// The sync task's body, run once on a thread of its own that nobody waits
// for: waits 500 ms, sends the request, reports a failure through loudIgnore.
void notifyWebApp();

// Sends the request to webAppAddress + "/agent/sync" with the key in
// "X-Api-Key" and reads only the final status. Writes a warning and returns
// none when WEB_HOST is empty or the status is not 200; returns an error
// (method, URL with any password masked, cause) when the exchange fails.
Result<> requestWebAppSync();

// agent_sync_requests_total by outcome: "ok" (status 200), "bad_status"
// (another status), "failed" (no answer) and "skipped" (WEB_HOST empty).
void WriteSyncMetrics(metrics::Writer& w);

// The proxy URL that a request to scheme://host:port goes through, chosen
// from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first, then lower
// case); empty means direct. "localhost" and loopback addresses are always
// direct. Used by requestWebAppSync for every request of the exchange.
std::string proxyForTarget(std::string_view scheme, std::string_view host, std::string_view port);
