// What the routes need of the production sets, whichever kind keeps them:
// one set per address family (IPv4 always, IPv6 with IPV6=1).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"
#include "text/validate.hpp"
#include "util.hpp"

namespace sets {

// The members each family's set is to hold, IPv4 first: index 0 IPv4,
// index 1 IPv6 (present only with IPv6 on).
using Lines = std::span<const std::vector<std::string_view>>;

// A replace under way. Made before the lines are checked, so that whatever
// it needs (the ipset backend's temporary sets) exists first; dropping it
// without Commit undoes that.
class Replace {
 public:
  virtual ~Replace() = default;
  // Gives every set exactly its lines, all families at once: readers see
  // the old contents or the new, never a mix.
  [[nodiscard]] virtual Result<> Commit(Lines lines) = 0;
};

class AllowList {
 public:
  virtual ~AllowList() = default;

  // Whether the IPv6 set exists (IPV6=1).
  virtual bool Ipv6() const = 0;
  // The most members the family's set holds; none: no limit.
  virtual std::optional<std::size_t> Capacity(IpFamily family) const = 0;

  // The members of every set, IPv4 first, as one view: the whole or an error.
  [[nodiscard]] virtual Result<std::vector<std::string>> List() = 0;
  // The address's own family's set.
  [[nodiscard]] virtual Result<bool> Has(const IpAddress& address) = 0;
  [[nodiscard]] virtual Result<> Add(const IpAddress& address) = 0;
  [[nodiscard]] virtual Result<> Remove(const IpAddress& address) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Replace>> BeginReplace() = 0;

  // The set gauges for the metrics listener.
  virtual void WriteMetrics(metrics::Writer& w) const = 0;
};

}  // namespace sets
