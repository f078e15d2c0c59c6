/*
 * Mirrors the keys under an etcd prefix into the address sets from one background thread, whose
 * loop alternates between a full read that replaces the sets and a watch that applies later
 * changes to them. Both steps record which key names which member and how many keys share it, so
 * that a member leaves the sets with its last key. The revision moves on only once the sets took
 * the change, which makes it the point to resume from. Stop and resync requests arrive as flags
 * from other threads and cut a watch or a pause short.
 */
#include "etcd/follower.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text/quote.hpp"

namespace etcd {

using Clock = std::chrono::steady_clock;

namespace {
// The delay and up to a quarter more, so that a fleet cut off together
// does not come back in step.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  // Both bounds are inclusive and the division is whole: 1000 ms gives 1000 to 1250 ms, and a
  // delay under 4 ms gets nothing extra. The sum can pass the longest backoff, so callers clip it.
  std::uniform_int_distribution<std::chrono::milliseconds::rep> extra(0, delay.count() / 4);
  return delay + std::chrono::milliseconds(extra(generator));
}
}  // namespace

// The sets are held by reference and must outlive the follower.
Follower::Follower(sets::AllowList& sets, Client client, Backoff backoff)
    : sets_(sets), client_(std::move(client)), backoff_(backoff), ipv6_(sets.Ipv6()) {}

Follower::~Follower() {
  {
    // The flag is atomic, yet set under the mutex: otherwise it could change between pause's check
    // and its sleep, and the wake-up would be lost until the delay ran out.
    std::lock_guard lock(wakeMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// To be called once: assigning over a thread that is still joinable terminates the process.
void Follower::Start() {
  thread_ = std::thread([this] { run(); });
}

void Follower::Resync() {
  {
    std::lock_guard lock(wakeMutex_);
    resync_ = true;
  }
  wake_.notify_all();
}

// The condition is tested before sleeping, so a resync already asked for skips the pause. The flag
// stays set for run to take.
void Follower::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(wakeMutex_);
  wake_.wait_for(lock, delay, [this] { return stop_.load() || resync_.load(); });
}

void Follower::run() {
  auto delay = backoff_.first;
  // True while keys_, holders_ and revision_ describe what the sets hold, so a watch can carry on
  // from them. A watch that merely broke leaves it true and costs no full read.
  bool converged = false;
  std::string_view why = "start";
  auto unreachable = [&](const Error& error) {
    unreachable_.Inc();
    // With the default backoff the delay goes 1, 2, 4, 8, 16 and then 30 s, where it stays.
    const auto pauseFor = std::min(jittered(delay), backoff_.last);
    WriteOut(fmt::format("WARN: etcd unreachable ({}); the sets stay as they are; trying again in {:.1f} s\n",
                         error.Text(), std::chrono::duration<double>(pauseFor).count()));
    pause(pauseFor);
    delay = std::min(delay * 2, backoff_.last);
  };
  while (!stop_) {
    // Cleared before the read, not after: a Resync arriving during the read stays set, ends the
    // next watch and brings another read.
    if (resync_.exchange(false)) {
      converged = false;
      why = "asked";
    }
    if (!converged) {
      if (auto done = converge(why); !done) {
        if (stop_) return;
        if (done.error().Is(Compacted)) continue;  // compacted between two pages: read again
        // Errors from etcd and from the sets come back through the same Result; this flag keeps a
        // refusal by the sets from being counted as an unreachable cluster.
        if (applyFailed_) {
          applyFailed_ = false;
          WriteOut(
              fmt::format("WARN: etcd: the sets could not take the prefix's members ({}); trying again\n",
                          done.error().Text()));
          pause(std::min(jittered(delay), backoff_.last));
          delay = std::min(delay * 2, backoff_.last);
          continue;
        }
        unreachable(done.error());
        continue;
      }
      converged = true;
      delay = backoff_.first;
    }
    // Reset before each watch, so that afterwards it tells a watch that broke from one that never
    // stood.
    stood_ = false;
    auto followed = follow();
    connected_.Set(0);
    if (stop_) return;
    // A watch that ends without an error here was stopped for a resync. An error that coincides
    // with one needs no handling of its own, as the whole read comes next.
    if (followed || resync_) continue;
    if (followed.error().Is(Compacted)) {
      WriteOut(fmt::format("WARN: etcd: revision {} has been compacted; reading the prefix whole again\n",
                           revision_.Value() + 1));
      converged = false;
      why = "compacted";
      continue;
    }
    if (applyFailed_) {
      applyFailed_ = false;
      WriteOut(fmt::format(
          "WARN: etcd: a change could not be made in the sets ({}); reading the prefix whole again\n",
          followed.error().Text()));
      converged = false;
      why = "failed change";
      continue;
    }
    if (stood_) {
      restarts_.Inc();
      WriteOut(fmt::format("WARN: etcd watch broken ({}); resuming from revision {}\n",
                           followed.error().Text(), revision_.Value() + 1));
      // Watches that break as soon as they stand, again and again (a
      // flapping member, a token refused), are not made again at once
      // forever: from the second such break on, the pauses apply.
      quickBreaks_ = Clock::now() - stoodAt_ < std::chrono::seconds(1) ? quickBreaks_ + 1 : 0;
      // Two watches breaking after 0.2 s each: the first is resumed at once, the second after a
      // pause. One that stood for a second or more resets both the count and the delay.
      if (quickBreaks_ >= 2) {
        pause(std::min(jittered(delay), backoff_.last));
        delay = std::min(delay * 2, backoff_.last);
      } else {
        delay = backoff_.first;
      }
      continue;
    }
    unreachable(followed.error());
  }
}

std::optional<IpAddress> Follower::memberOf(const std::string& key) {
  const std::string& prefix = client_.Settings().prefix;
  // The cut is clipped to the key's length because substr throws when it starts past the end.
  auto member = parseAllowedIp(std::string_view(key).substr(std::min(prefix.size(), key.size())), ipv6_);
  if (member) return std::move(*member);
  skipped_.Inc();
  WriteOut(fmt::format("WARN: etcd key {} names no address the agent takes; skipped\n", text::Quote(key)));
  return std::nullopt;
}

Result<> Follower::converge(std::string_view why) {
  auto read = client_.ReadPrefix([this] { return stop_.load(); });
  if (!read) return Failure(read.error());
  // Emptied only after the read succeeded. If the replace below fails, these maps no longer match
  // the sets, but run starts no watch until a later converge succeeds.
  keys_.clear();
  holders_.clear();
  std::vector<sets::FamilyMembers> families;
  families.push_back({sets::PackedAddresses(IpFamily::V4), 0});
  if (ipv6_) families.push_back({sets::PackedAddresses(IpFamily::V6), 0});
  for (std::string& key : read->keys) {
    auto member = memberOf(key);
    if (!member) continue;
    // Two keys naming one address give a count of 2 but a single push.
    if (holders_[member->text]++ == 0) {
      auto& family = families[member->family == IpFamily::V6 ? 1 : 0];
      family.addresses.Push(*member);
      ++family.distinct;
    }
    keys_.emplace(std::move(key), std::move(*member));
  }
  auto replaced = [&]() -> Result<> {
    auto replace = sets_.PrepareReplace();
    if (!replace) return Failure(replace.error());
    return (*replace)->Commit(families);
  }();
  if (!replaced) {
    applyFailed_ = true;
    applyFailures_.Inc();
    return replaced;
  }
  // Set after the commit, since the next watch starts one past this value.
  revision_.Set(read->revision);
  resyncs_.Inc();
  std::size_t members = 0;
  for (const auto& f : families) members += f.distinct;
  WriteOut(fmt::format("etcd: the sets hold the {} members under {} at revision {} ({}, {})\n", members,
                       text::Quote(client_.Settings().prefix), read->revision, client_.Endpoint(), why));
  return {};
}

Result<> Follower::follow() {
  return client_.Watch(
      revision_.Value() + 1,
      [this] {
        stood_ = true;
        stoodAt_ = Clock::now();
        connected_.Set(1);
      },
      [this](std::span<const Event> events) { return apply(events); }, [this] { return stopping(); });
}

Result<> Follower::apply(std::span<const Event> events) {
  const auto seen = Clock::now();
  // etcd sends a revision's events together, in one answer.
  while (!events.empty()) {
    const std::int64_t revision = events.front().revision;
    const auto end =
        std::ranges::find_if(events, [revision](const Event& e) { return e.revision != revision; });
    const std::span<const Event> one(events.begin(), end);
    events = events.subspan(one.size());
    // This relies on a revision never being split over two answers: the second part would be
    // dropped here.
    if (revision <= revision_.Value()) continue;  // applied already: a revision is applied once
    if (auto done = applyRevision(one); !done) {
      applyFailed_ = true;
      applyFailures_.Inc();
      return done;
    }
    revision_.Set(revision);
    // Measured from the arrival of the whole answer, so a later revision's lag includes the time
    // spent on earlier ones.
    lag_.Observe(Clock::now() - seen);
  }
  return {};
}

Result<> Follower::applyRevision(std::span<const Event> events) {
  // Whether each member touched was held before: the change is the members
  // whose presence differs afterwards (two keys may name one member).
  std::unordered_map<std::string, std::pair<bool, IpAddress>> touched;
  auto touch = [&](const IpAddress& member) {
    // try_emplace keeps the first entry, so the state before the revision survives later events on
    // the same member. Hence touch must run before holders_ changes.
    touched.try_emplace(member.text, holders_.contains(member.text), member);
  };
  std::uint64_t taken = 0;
  for (const Event& e : events) {
    if (e.put) {
      if (keys_.contains(e.key)) {
        ++taken;  // a new value: the member stays
        continue;
      }
      auto member = memberOf(e.key);
      if (!member) continue;
      ++taken;
      touch(*member);
      ++holders_[member->text];
      keys_.emplace(e.key, std::move(*member));
    } else {
      const auto it = keys_.find(e.key);
      if (it == keys_.end()) continue;  // a key never taken
      ++taken;
      touch(it->second);
      // Presence is tested with contains, so a count of 0 must not stay in the map.
      if (--holders_[it->second.text] == 0) holders_.erase(it->second.text);
      keys_.erase(it);
    }
  }
  sets::Change change;
  for (auto& [text, before] : touched) {
    // If one revision deletes a key and puts another for the same address, the member is held
    // before and after, and the sets are left alone.
    const bool after = holders_.contains(text);
    if (after && !before.first) change.add.push_back(std::move(before.second));
    if (!after && before.first) change.remove.push_back(std::move(before.second));
  }
  // On failure keys_ and holders_ already include this revision while the sets do not; run
  // therefore reads the whole prefix again.
  if (!change.add.empty() || !change.remove.empty())
    if (auto done = sets_.Apply(change); !done) return done;
  applied_.Inc(taken);
  return {};
}

// Reads the metric objects only, never the maps, which belong to the follower's thread.
void Follower::WriteMetrics(metrics::Writer& w) const {
  w.Family("agent_etcd_revision", "gauge", "The etcd revision whose changes are all in the sets.");
  w.Sample("agent_etcd_revision", {}, revision_.Value());
  w.Family("agent_etcd_watch_connected", "gauge", "1 while the watch of the prefix stands, else 0.");
  w.Sample("agent_etcd_watch_connected", {}, connected_.Value());
  w.Family("agent_etcd_resyncs_total", "counter",
           "Reads of the whole prefix that replaced the sets: at start, after a compaction, after a failed "
           "change.");
  w.Sample("agent_etcd_resyncs_total", {}, resyncs_.Value());
  w.Family("agent_etcd_watch_restarts_total", "counter",
           "Watches that broke after they stood and were resumed after the last revision applied.");
  w.Sample("agent_etcd_watch_restarts_total", {}, restarts_.Value());
  w.Family("agent_etcd_unreachable_total", "counter", "Rounds in which no endpoint of the cluster answered.");
  w.Sample("agent_etcd_unreachable_total", {}, unreachable_.Value());
  w.Family("agent_etcd_events_total", "counter",
           "Watched events: applied, or skipped for a key that names no address the agent takes.");
  w.Sample("agent_etcd_events_total", {{"outcome", "applied"}}, applied_.Value());
  w.Sample("agent_etcd_events_total", {{"outcome", "skipped"}}, skipped_.Value());
  w.Family("agent_etcd_apply_failures_total", "counter",
           "Changes or replaces the sets refused; each followed by a read of the whole prefix.");
  w.Sample("agent_etcd_apply_failures_total", {}, applyFailures_.Value());
  w.Family("agent_etcd_apply_lag_seconds", "histogram",
           "From a revision's events received to their change made in the sets.");
  w.Histogram("agent_etcd_apply_lag_seconds", {}, lag_);
}

}  // namespace etcd
