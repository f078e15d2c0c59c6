/*
 * Keeps one record per set and writes them as two gauges, all capacities before all member counts.
 * The order of Add calls fixes both the sample order and the index NoteMembers takes.
 */
#include "sets/gauges.hpp"

#include <utility>

namespace sets {

void SetGauges::Add(std::string name, IpFamily family, std::optional<std::size_t> capacity) {
  Set& set = sets_.emplace_back();
  set.name = std::move(name);
  set.family = family == IpFamily::V6 ? "inet6" : "inet";
  set.capacity = capacity;
  // Zero would read as a known empty set, so a negative value marks the count as unknown and Write
  // skips it.
  set.members.Set(-1);
}

void SetGauges::Write(metrics::Writer& w) const {
  const auto sample = [&](std::string_view metric, const Set& set, std::int64_t value) {
    if (backend_.empty()) return w.Sample(metric, {{"set", set.name}, {"family", set.family}}, value);
    w.Sample(metric, {{"set", set.name}, {"family", set.family}, {"backend", backend_}}, value);
  };
  // A family's header only above its first sample: a scrape never shows an
  // empty family.
  bool header = false;
  for (const Set& set : sets_) {
    if (!set.capacity) continue;
    // With capacities none, 100 and 200, the header comes once, just above the 100.
    if (!std::exchange(header, true))
      w.Family("agent_ipset_capacity", "gauge", "Members the agent's set can hold (its maxelem).");
    sample("agent_ipset_capacity", set, static_cast<std::int64_t>(*set.capacity));
  }
  // Left true by the capacity loop, the flag would suppress the members header.
  header = false;
  for (const Set& set : sets_) {
    // Read once, so the value tested is the value written.
    const std::int64_t members = set.members.Value();
    if (members < 0) continue;
    if (!std::exchange(header, true))
      w.Family("agent_ipset_members", "gauge", "Members of the agent's set as of its last list or replace.");
    sample("agent_ipset_members", set, members);
  }
}

}  // namespace sets
