// Handle on one named kernel IP set, changed only by runs of the `ipset` tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipset/fair_mutex.hpp"
#include "ipset/listing.hpp"
#include "ipset/runner.hpp"
#include "util.hpp"

class IpSet {
 public:
  IpSet(const IpSet&) = delete;
  IpSet& operator=(const IpSet&) = delete;

  const std::string& Name() const { return Name_; }
  const ToolLimits& Limits() const { return limits_; }

  [[nodiscard]] Result<> Create();
  [[nodiscard]] Result<std::vector<std::string>> List();
  [[nodiscard]] Result<bool> HasIp(const std::string& ip);
  [[nodiscard]] Result<> AddIp(const std::string& ip);
  [[nodiscard]] Result<> RemoveIp(const std::string& ip);
  // Adds every address in one "restore -exist" run, one "add" line each.
  // Refuses an address holding white space, which would start a new command.
  [[nodiscard]] Result<> RestoreIps(std::span<const std::string_view> ips);
  // Exchanges the contents with other: "swap", other's name, own name. Takes
  // this lock, then other's; never call with *this as other.
  [[nodiscard]] Result<> Swap(IpSet& other);
  [[nodiscard]] Result<> Destroy();

  // The set holds n members, as a replace that has just swapped them in
  // knows. List() notes its own count.
  void NoteMembers(std::size_t n) { members_.Set(static_cast<std::int64_t>(n)); }
  // agent_ipset_members{set} as of the last list or replace; left out until
  // one of them, since creation with "-exist" adopts a set without counting.
  void WriteMetrics(metrics::Writer& w) const;

 private:
  IpSet(std::string name, const ToolLimits& limits) : Name_(std::move(name)), limits_(limits) {
    members_.Set(-1);
  }
  friend Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name, const ToolLimits& limits);

  IpsetRun run(const std::vector<std::string>& args) const;

  FairMutex mutex;  // serialises the tool runs made through this handle, in turn
  const std::string Name_;
  const ToolLimits limits_;
  metrics::Gauge members_;  // -1: not known
};

// Creates the kernel set (type hash:ip, "-exist": an existing one is adopted
// with its members) and returns its handle, whose runs keep to limits.
[[nodiscard]] Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name, const ToolLimits& limits = {});

// A set with a random 16-letter name.
[[nodiscard]] Result<std::unique_ptr<IpSet>> NewTemporaryIpSet(const ToolLimits& limits = {});
