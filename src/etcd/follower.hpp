// The production sets kept equal to an etcd key prefix: each key ETCD_PREFIX
// + address is one member. At start the prefix is read whole at a revision R
// and replaces the sets; then its watch from R + 1 applies each revision's
// events as one change. A broken watch resumes after the last revision
// applied, a compacted one is read whole again, an unreachable cluster is
// tried again, endpoint after endpoint, with growing pauses; the sets stay
// as they are meanwhile.
//
//   etcd::Follower follower(sets, etcd::Client(config), {});
//   follower.Start();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "etcd/client.hpp"
#include "metrics/metrics.hpp"
#include "sets/allowlist.hpp"
#include "text/validate.hpp"

namespace etcd {

// The pause after the first round of endpoints that all failed, doubled
// after each further one up to the last; each pause the delay and up to a
// quarter more, never over the last.
struct Backoff {
  std::chrono::milliseconds first{1'000};
  std::chrono::milliseconds last{30'000};
};

class Follower {
 public:
  Follower(sets::AllowList& sets, Client client, Backoff backoff = {});
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower();  // stops the thread and waits for it

  // Starts the one thread that reads, watches and applies.
  void Start();
  // Reads the prefix whole again and replaces the sets (the sets were made
  // again from outside, say); safe from any thread, returns at once.
  void Resync();

  // The revision whose changes are all in the kernel; 0 before the first
  // read.
  std::int64_t Revision() const { return revision_.Value(); }
  // Whether the watch stands.
  bool Connected() const { return connected_.Value() != 0; }
  void WriteMetrics(metrics::Writer& w) const;

 private:
  void run();
  // One read of the prefix and one replace of the sets: the revision read,
  // or why not.
  Result<> converge(std::string_view why);
  // The watch from the revision after the one applied, until it ends.
  Result<> follow();
  // One answer's events: each revision's as one change of the sets.
  Result<> apply(std::span<const Event> events);
  Result<> applyRevision(std::span<const Event> events);
  // The member a key names, or none with its WARN line and count.
  std::optional<IpAddress> memberOf(const std::string& key);
  bool stopping() const { return stop_.load() || resync_.load(); }
  // Sleeps the pause unless stopped first.
  void pause(std::chrono::milliseconds delay);

  sets::AllowList& sets_;
  Client client_;
  const Backoff backoff_;
  const bool ipv6_;

  // The follower's thread alone touches these.
  std::unordered_map<std::string, IpAddress> keys_;  // each valid key and its member
  std::unordered_map<std::string, int> holders_;     // per member's text, the keys that name it

  bool applyFailed_ = false;  // the last error came from the sets, not from etcd
  std::chrono::steady_clock::time_point stoodAt_;  // when the current watch was created
  int quickBreaks_ = 0;  // watches in a row that broke within a second of standing

  std::atomic<bool> stood_{false};  // the current watch was created
  std::atomic<bool> stop_{false};
  std::atomic<bool> resync_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;

  metrics::Gauge revision_;
  metrics::Gauge connected_;
  metrics::Counter resyncs_;
  metrics::Counter restarts_;
  metrics::Counter unreachable_;
  metrics::Counter applied_;
  metrics::Counter skipped_;
  metrics::Counter applyFailures_;
  metrics::Histogram lag_;

  std::thread thread_;  // last: joined before everything above goes
};

}  // namespace etcd
