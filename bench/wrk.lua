-- One request shape for a whole wrk run, taken from the environment, and one
-- machine-readable summary line at the end (latencies in microseconds).
--   BENCH_METHOD  GET, POST, DELETE, ... (default GET)
--   BENCH_BODY    the request body; empty for none
--   BENCH_KEY     the X-Api-Key header; empty for none
wrk.method = os.getenv("BENCH_METHOD") or "GET"
local body = os.getenv("BENCH_BODY")
if body ~= nil and body ~= "" then
  wrk.body = body
end
local key = os.getenv("BENCH_KEY")
if key ~= nil and key ~= "" then
  wrk.headers["X-Api-Key"] = key
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
