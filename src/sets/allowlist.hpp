// What the routes need of the production sets, whichever kind keeps them:
// one set per address family (IPv4 always, IPv6 with IPV6=1), each change on
// the set of the address's own family, each reading of both one view.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "metrics/metrics.hpp"
#include "sets/packed.hpp"
#include "text/validate.hpp"
#include "util.hpp"

namespace sets {

// One family's members for a replace, parsed and counted by the caller, once.
struct FamilyMembers {
  PackedAddresses addresses;  // all of the family, repeats allowed
  std::size_t distinct = 0;   // how many different ones among them
};

// Every set's new members: index 0 IPv4, index 1 IPv6 (present only with
// IPv6 on).
using NewMembers = std::span<const FamilyMembers>;

// A replace under way: prepared first, then committed whole, or dropped,
// which undoes whatever preparing did and changes no set.
class Replace {
 public:
  virtual ~Replace() = default;
  // Gives every set exactly its members, all families at once: readers see
  // the old contents or the new, never a mix, never one family old and the
  // other new. The whole or an error; on an error no set has changed, unless
  // the error says which one was left changed.
  [[nodiscard]] virtual Result<> Commit(NewMembers members) = 0;
};

// Members gained and lost in one change, of either family; an address in
// both lists is a caller's mistake.
struct Change {
  std::vector<IpAddress> add;
  std::vector<IpAddress> remove;
};

class AllowList {
 public:
  virtual ~AllowList() = default;

  // Whether the IPv6 set exists (IPV6=1).
  virtual bool Ipv6() const = 0;
  // The most members the family's set holds; none: no limit.
  virtual std::optional<std::size_t> Capacity(IpFamily family) const = 0;

  // The members of every set, one list per family, IPv4 first, as one
  // view: the whole or an error.
  [[nodiscard]] virtual Result<std::vector<PackedAddresses>> List() = 0;
  // The address's own family's set.
  [[nodiscard]] virtual Result<bool> Has(const IpAddress& address) = 0;
  // Idempotent: adding a member, or removing a non-member, succeeds.
  [[nodiscard]] virtual Result<> Add(const IpAddress& address) = 0;
  [[nodiscard]] virtual Result<> Remove(const IpAddress& address) = 0;
  // Prepared before the caller has judged the members, so that a replace
  // costs the same steps whatever they turn out to be.
  [[nodiscard]] virtual Result<std::unique_ptr<Replace>> PrepareReplace() = 0;

  // Adds and removes members of every set as one change: readers see the
  // sets before it or after it, never part of it. Adding a member, or
  // removing a non-member, is no change. The whole or an error; on an error
  // the sets may hold part of it (the caller puts them right with a replace).
  [[nodiscard]] virtual Result<> Apply(const Change& change) = 0;

  // The sets' gauges (and their snapshots' writes, when kept) for the
  // metrics listener.
  virtual void WriteMetrics(metrics::Writer& w) const = 0;
};

}  // namespace sets
