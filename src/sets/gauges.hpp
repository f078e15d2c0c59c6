// The gauges that every backend's production sets show, one copy for both:
// agent_ipset_capacity and agent_ipset_members, one sample per set.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <deque>

#include "metrics/metrics.hpp"
#include "text/validate.hpp"

namespace sets {

class SetGauges {
 public:
  // backend, when not empty, is one more label of every sample.
  explicit SetGauges(std::string backend) : backend_(std::move(backend)) {}

  // A set, in the order the samples are written; capacity none: no limit,
  // and then no capacity sample.
  void Add(std::string name, IpFamily family, std::optional<std::size_t> capacity);
  // The set (by the order of Add) holds n members, as a list or a replace
  // that has just finished knows; until then its members are not shown,
  // since an adopted set is not counted.
  void NoteMembers(std::size_t set, std::size_t n) { sets_[set].members.Set(static_cast<std::int64_t>(n)); }

  void Write(metrics::Writer& w) const;

 private:
  struct Set {
    std::string name;
    std::string_view family;  // "inet" or "inet6", as both tools name it
    std::optional<std::size_t> capacity;
    metrics::Gauge members;  // -1: not known
  };
  const std::string backend_;
  std::deque<Set> sets_;  // a deque: a gauge never moves
};

}  // namespace sets
