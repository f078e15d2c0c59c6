#include "sync/sync.hpp"

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "sync/transfer.hpp"
#include "sync/url.hpp"
#include "text/ascii.hpp"

namespace {

using namespace websync;

constexpr auto kStartDelay = std::chrono::milliseconds(500);
constexpr int kMaxRequests = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The whole exchange: the POST and the redirects it leads to, at most
// kMaxRequests requests. Returns the final answer's status.
[[nodiscard]] Result<long> exchange(const std::string& url, const std::string& key) {
  if (auto ready = httpClientReady(); !ready) return exchangeFailure("POST", url, ready.error().Text());
  auto target = parseSyncUrl(url);
  if (!target) return exchangeFailure("POST", url, target.error().Text());
  // Any other control character or DEL would end or split the header line.
  if (!ascii::FieldValueBytes(key))
    return exchangeFailure(
        "POST", url, "invalid value for header \"X-Api-Key\": it holds a control character other than a tab");

  const std::string keyScheme = target->scheme;
  const std::string keyHost = target->host;
  const std::string keyPort = target->port;
  bool sendKey = true;
  std::string method = "POST";
  for (int request = 1;; ++request) {
    // Once the exchange leaves the original host and port, or falls from
    // https to plain http (even on the same host and port), the key stays off.
    sendKey = sendKey && target->host == keyHost && target->port == keyPort &&
              !(keyScheme == "https" && target->scheme != "https");
    auto answer = sendRequest(method, *target, sendKey ? &key : nullptr);
    if (!answer) return Failure(answer.error());
    if (!isRedirect(answer->status) || !answer->location) return answer->status;
    if (request == kMaxRequests)
      return exchangeFailure(
          method, target->text,
          fmt::format("stopped after {} requests: the last answer ({}) redirects again, to \"{}\"",
                      kMaxRequests, answer->status, maskPassword(*answer->location)));
    auto next = resolveLocation(*target, *answer->location);
    if (!next) return exchangeFailure(method, target->text, next.error().Text());
    if (answer->status == 301 || answer->status == 302 || answer->status == 303) method = "GET";
    target = std::move(next);
  }
}

struct SyncOutcomes {
  metrics::Counter ok, badStatus, failed, skipped;
} syncOutcomes;

}  // namespace

Result<bool> requestWebAppSync(const SyncSettings& settings) {
  if (settings.webAppAddress.empty()) {
    syncOutcomes.skipped.Inc();
    WriteErr("WARN: WEB_HOST='' not sending sync request\n");
    return true;
  }
  auto status = exchange(settings.webAppAddress + "/agent/sync", settings.apiKey);
  if (!status) {
    syncOutcomes.failed.Inc();
    return Failure(status.error());
  }
  if (*status != 200) {
    syncOutcomes.badStatus.Inc();
    WriteErr("WARN: server did not respond successfully to the sync request\n");
    return false;
  }
  syncOutcomes.ok.Inc();
  return true;
}

void WriteSyncMetrics(metrics::Writer& w) {
  w.Family("agent_sync_requests_total", "counter", "Sync requests to the web application, by outcome.");
  for (const auto& [outcome, counter] :
       {std::pair{"ok", &syncOutcomes.ok}, std::pair{"bad_status", &syncOutcomes.badStatus},
        std::pair{"failed", &syncOutcomes.failed}, std::pair{"skipped", &syncOutcomes.skipped}})
    w.Sample("agent_sync_requests_total", {{"outcome", outcome}}, counter->Value());
}

// Drawn, so that agents restarted together by one outage do not all ask
// again at the same instant.
std::chrono::milliseconds RetryPause(std::chrono::milliseconds delay) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  const auto half = delay.count() / 2;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> pick(0, half);
  return std::chrono::milliseconds(delay.count() - half + pick(generator));
}

void notifyWebApp(SyncSettings settings, RetryDelays delays) {
  std::this_thread::sleep_for(kStartDelay);
  for (auto delay = delays.first;; delay = delays.After(delay)) {
    auto settled = requestWebAppSync(settings);
    if (!settled) loudIgnore(Failure(settled.error()));
    if (!settings.retry || settled.value_or(false)) return;
    std::this_thread::sleep_for(RetryPause(delay));
  }
}
