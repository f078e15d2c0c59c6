// Handle on one named kernel IP set, changed only by runs of the `ipset` tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sets/fair_mutex.hpp"
#include "sets/packed.hpp"
#include "sets/ipset/listing.hpp"
#include "sets/ipset/runner.hpp"
#include "text/validate.hpp"
#include "util.hpp"

// The capacity of a set created with the tool's defaults.
inline constexpr std::size_t kDefaultMaxelem = 65'536;

// How a set is created: the tool's defaults, or a capacity of maxelem
// members; of family inet (IPv4), or inet6.
struct SetOptions {
  std::optional<std::size_t> maxelem;
  bool inet6 = false;

  // How many members such a set can hold.
  std::size_t Capacity() const { return maxelem.value_or(kDefaultMaxelem); }
};

class IpSet;

// One set and the members it is to gain and to lose.
struct IpSetDelta {
  IpSet* set;
  std::span<const IpAddress> add;
  std::span<const IpAddress> remove;
};

class IpSet {
 public:
  IpSet(const IpSet&) = delete;
  IpSet& operator=(const IpSet&) = delete;

  const std::string& Name() const { return Name_; }
  const ToolLimits& Limits() const { return limits_; }
  const SetOptions& Options() const { return options_; }
  // "inet" or "inet6", as the tool names the set's family.
  std::string_view Family() const { return options_.inet6 ? "inet6" : "inet"; }
  // How many members the kernel set can hold.
  std::size_t Capacity() const { return options_.Capacity(); }

  // Called after every change that succeeded (an add, a removal, a swap),
  // still under the set's lock, so that it sees changes in their order. Set
  // it before the handle is shared; it must not block.
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

  [[nodiscard]] Result<> Create();
  [[nodiscard]] Result<std::vector<std::string>> List();
  [[nodiscard]] Result<bool> HasIp(const std::string& ip);
  [[nodiscard]] Result<> AddIp(const std::string& ip);
  [[nodiscard]] Result<> RemoveIp(const std::string& ip);
  // Adds every address in one "restore -exist" run, one "add" line each.
  [[nodiscard]] Result<> RestoreIps(std::span<const IpAddress> ips);
  // The same from packed addresses, the script written into the tool's
  // input as it reads it, never held whole.
  [[nodiscard]] Result<> RestoreIps(const sets::PackedAddresses& ips);
  // Exchanges the contents with other: "swap", other's name, own name. Takes
  // this lock, then other's; never call with *this as other.
  [[nodiscard]] Result<> Swap(IpSet& other);

  // The members of every set, each set's in its own list, in the order
  // given, all listed while every set's lock is held (taken in that order),
  // so that no change made between the runs shows: the whole or an error,
  // never part. Packed, no string per member: a member that is no address
  // of the set's family fails the listing.
  [[nodiscard]] static Result<std::vector<sets::PackedAddresses>> ListAll(std::span<IpSet* const> sets);
  // For each pair, first.Swap(second), all while every first's lock is held
  // (taken in the order given), then every second's. When a swap fails, those
  // before it are swapped back first, so that no set stays exchanged alone.
  [[nodiscard]] static Result<> SwapAll(std::span<const std::pair<IpSet*, IpSet*>> pairs);
  // Removes and adds the members of every set in one "restore -exist" run
  // while every set's lock is held (taken in the order given), so that no
  // list sees part of it. A failed run may have made part of it.
  [[nodiscard]] static Result<> ChangeAll(std::span<const IpSetDelta> sets);
  [[nodiscard]] Result<> Destroy();
  // The set as "ipset save" writes it (a create line, one add line per
  // member); under the lock, so that it holds every change made through
  // this handle before it and none after.
  [[nodiscard]] Result<std::string> Save();

 private:
  IpSet(std::string name, const ToolLimits& limits, const SetOptions& options)
      : Name_(std::move(name)), limits_(limits), options_(options) {}
  friend Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name, const ToolLimits& limits,
                                                 const SetOptions& options);
  friend Result<std::unique_ptr<IpSet>> NewTemporaryIpSet(const ToolLimits& limits,
                                                          const SetOptions& options);

  IpsetRun run(const std::vector<std::string>& args) const;
  // List and Swap, with the locks already held.
  [[nodiscard]] Result<std::vector<std::string>> listLocked();
  [[nodiscard]] Result<sets::PackedAddresses> listPackedLocked();
  [[nodiscard]] Result<> swapLocked(IpSet& other);
  // A change succeeded: tell the observer, if any.
  Result<> changed(Result<> outcome) const;

  FairMutex mutex;  // serialises the tool runs made through this handle, in turn
  const std::string Name_;
  const ToolLimits limits_;
  const SetOptions options_;
  std::function<void()> changed_;
};

// Creates the kernel set (type hash:ip, "-exist": an existing one is adopted
// with its members; with maxelem, only one made with the same; with inet6,
// only one of that family) and
// returns its handle, whose runs keep to limits.
[[nodiscard]] Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name, const ToolLimits& limits = {},
                                                      const SetOptions& options = {});

// A set with a random 16-letter name.
[[nodiscard]] Result<std::unique_ptr<IpSet>> NewTemporaryIpSet(const ToolLimits& limits = {},
                                                               const SetOptions& options = {});

// Whether a kernel set of that name exists, whatever its type.
[[nodiscard]] Result<bool> IpSetExists(const std::string& name, const ToolLimits& limits = {});

// Makes the kernel set with these members, created as NewIpSet creates it:
// one "restore" run into a temporary set, renamed to name when whole. Fails,
// leaving no set behind, when a member is refused or the name is taken.
[[nodiscard]] Result<> RestoreIpSet(const std::string& name, const SetOptions& options,
                                    std::span<const std::string_view> members, const ToolLimits& limits = {});
