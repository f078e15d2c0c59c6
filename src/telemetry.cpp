#include "telemetry.hpp"

#include <cstring>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "metrics/metrics.hpp"
#include "sync/sync.hpp"

namespace {
void writeBuildInfo(metrics::Writer& w) {
  w.Family("agent_build_info", "gauge", "Always 1; the version of the running agent in its label.");
  w.Sample("agent_build_info", {{"version", AGENT_VERSION}}, std::int64_t{1});
}
}  // namespace

Result<std::unique_ptr<engine::Server>> ListenMetrics(const std::string& address, const engine::Engine& api,
                                                      const sets::AllowList& prodSets,
                                                      const std::vector<metrics::Registry::Collector>& more) {
  if (address.empty()) return nullptr;
  auto registry = std::make_shared<metrics::Registry>();
  registry->Add(writeBuildInfo);
  registry->Add(metrics::ProcessMetrics());
  registry->Add([&api](metrics::Writer& w) { api.WriteMetrics(w); });
  registry->Add([&prodSets](metrics::Writer& w) { prodSets.WriteMetrics(w); });
  registry->Add(WriteSyncMetrics);
  for (const auto& collector : more) registry->Add(collector);

  engine::Engine scrapes;
  // Only the one path exists: "/metrics/" is no way to it. One access logger
  // (the engine's own), so a scrape leaves one record.
  scrapes.SetRedirectTrailingSlash(false);
  scrapes.GET("/metrics", [registry](engine::Context& c) {
    c.Data(200, "text/plain; version=0.0.4; charset=utf-8", registry->Render());
  });
  return scrapes.Listen(address);
}

void NotifyReady() {
  if (const int rc = ::sd_notify(0, "READY=1"); rc < 0)
    WriteErr(fmt::format("WARN: readiness notice not sent: {}\n", std::strerror(-rc)));
}
