// One nftables set of the agent (ipv4_addr or ipv6_addr, in a table of
// family inet), changed in-process, no process per call: members and whole
// replaces and lists over netlink, the set's creation through libnftables.
// Members come parsed (IpAddress): nothing here reads an address's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sets/allowlist.hpp"
#include "sets/fair_mutex.hpp"
#include "sets/nft/netlink.hpp"
#include "text/validate.hpp"
#include "util.hpp"

struct nft_ctx;

namespace nft {

enum class Family { Ipv4, Ipv6 };

inline constexpr std::string_view kDefaultTable = "allowlist_agent";

// Which set: its table (family inet), its name, the family of its members
// and, when given, its size (the most members it can hold).
struct SetSpec {
  std::string table{kDefaultTable};
  std::string name;
  Family family = Family::Ipv4;
  std::optional<std::size_t> maxelem;

  // "inet TABLE NAME": the set as nft names it in commands and messages.
  std::string Ref() const { return "inet " + table + " " + name; }
};

// What nft takes as a table or set name: a letter or "_" first, then
// letters, digits, "_", "-" and "."; anything else could change a command.
bool IsIdentifier(std::string_view name);

// The family of the set's members as the rest of the agent names it.
IpFamily AddressFamily(Family family);

// "ipv4_addr" or "ipv6_addr".
std::string_view TypeName(Family family);

// What declares such a set after "add set ... { ": the type and, with a
// maxelem, the size, sep between them.
std::string SetBody(const SetSpec& spec, std::string_view sep);

// Owns one libnftables context.
struct ContextFree {
  void operator()(nft_ctx* ctx) const;
};
using Context = std::unique_ptr<nft_ctx, ContextFree>;

struct Replacement;
struct Delta;

class NftSet {
 public:
  NftSet(const NftSet&) = delete;
  NftSet& operator=(const NftSet&) = delete;
  ~NftSet();

  // Creates the table and the set when missing and adopts an existing set of
  // the same kind, members kept. A set of another type, with flags that
  // change what membership means (interval, timeout, dynamic, constant...)
  // or of another size is refused with a text that says so. Never touches a
  // chain or a rule.
  [[nodiscard]] static Result<std::unique_ptr<NftSet>> Open(SetSpec spec);

  const SetSpec& Spec() const { return spec_; }
  // The most members the set can hold; nullopt: no limit.
  std::optional<std::size_t> Capacity() const { return spec_.maxelem; }

  // Called after every change that succeeded, still under the set's lock;
  // set it before the handle is shared; it must not block.
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

  // Members in nft's order (it sorts them by value).
  [[nodiscard]] Result<std::vector<std::string>> List();
  // The same members as their keys (4 or 16 bytes each, network order) end
  // to end: what a listing of a large set needs, without a string each.
  [[nodiscard]] Result<std::vector<std::uint8_t>> ListKeys();
  // The same, as the seam hands them on.
  [[nodiscard]] Result<sets::PackedAddresses> ListPacked();
  // The address must be of the set's family. A member or not; an error
  // when the set itself is gone.
  [[nodiscard]] Result<bool> HasIp(const IpAddress& ip);
  // Idempotent: adding a member succeeds.
  [[nodiscard]] Result<> AddIp(const IpAddress& ip);
  // Idempotent: removing a non-member succeeds.
  [[nodiscard]] Result<> RemoveIp(const IpAddress& ip);
  // Flushes the set and adds the members in one transaction: on any failure
  // (a member of another family, the size exceeded) the set stays as it was.
  [[nodiscard]] Result<> Replace(const sets::FamilyMembers& members);

  // Whether the set this handle made or adopted is still there: false also
  // when another set of the name took its place (a firewall reload that
  // flushed the ruleset and declared the set again, empty).
  [[nodiscard]] Result<bool> Exists();
  // Makes the table and set again when missing, as Open does, and adopts
  // the set of the name as this handle's own; true when it had to create
  // the set, which then is empty.
  [[nodiscard]] Result<bool> Ensure();

 private:
  NftSet(SetSpec spec, Context ctx, NetfilterSocket socket);
  friend Result<> ReplaceAll(std::span<const Replacement> sets);
  friend Result<> ChangeAll(std::span<const Delta> sets);

  // One nft command (or script), its output on success; otherwise the
  // library's first error line after "nft <what>: ". Call under the lock.
  Result<std::string> run(std::string_view what, const std::string& commands);
  using Found = NetfilterSocket::Found;
  // The member's presence; an error when the set is gone. Under the lock.
  Result<Found> find(std::span<const std::uint8_t> key);
  // The address's key, refused when it is not of the set's family.
  Result<std::span<const std::uint8_t>> keyOf(const IpAddress& ip) const;
  std::size_t keyLen() const;  // bytes of a member: 4 or 16
  Result<bool> ensure();                      // under the lock
  Result<> noteHandles(const SetInfo& info);  // under the lock
  // A change succeeded: tell the observer, if any.
  Result<> changed();

  FairMutex mutex_;  // serialises the use of ctx_ and socket_
  const SetSpec spec_;
  Context ctx_;
  NetfilterSocket socket_;
  std::function<void()> changed_;
  // The kernel's numbers of the table and set made or adopted.
  std::uint64_t tableHandle_ = 0, handle_ = 0;
};

// One set and the members it is to hold.
struct Replacement {
  NftSet* set;
  const sets::FamilyMembers* members;
};

// Replaces the members of every set given in ONE transaction: all change or
// none does. Takes the sets' locks in one fixed order (IPv4 sets first, then
// by table and name), the same order everywhere; a set given twice is refused.
[[nodiscard]] Result<> ReplaceAll(std::span<const Replacement> sets);

// One set and the members it is to gain and to lose.
struct Delta {
  NftSet* set;
  std::span<const IpAddress> add;
  std::span<const IpAddress> remove;
};

// Adds and removes members of every set given in ONE transaction, under
// every set's lock (taken as ReplaceAll takes them): all of it or none.
// Adding a member or removing a non-member is no change.
[[nodiscard]] Result<> ChangeAll(std::span<const Delta> sets);

// Whether the set exists, asked without a handle (nothing is created).
[[nodiscard]] Result<bool> SetExists(const SetSpec& spec);

// The address text read as nft prints a member of the family (inet_pton's
// reading), for members that come from a file or a listing rather than a
// request; refused unless it is one address of the family and nothing more.
[[nodiscard]] Result<IpAddress> ParseMember(Family family, std::string_view ip);

}  // namespace nft
