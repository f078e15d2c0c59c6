// Direct netfilter netlink messages for what libnftables does only at a
// cost many times the change: one set's description, one member's presence
// (libnftables fetches every member first), one member added or removed (it
// parses a command and refetches its cache), a whole replace (it parses
// every member's text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace nft {

// What the kernel says of a set: enough to tell whether it is the kind the
// agent keeps.
struct SetInfo {
  std::uint32_t keyType = 0;  // nft's datatype number: 7 ipv4_addr, 8 ipv6_addr
  std::uint32_t keyLen = 0;   // bytes of a member
  std::uint32_t flags = 0;    // NFT_SET_* bits
  std::optional<std::uint32_t> size;
  bool hasExpressions = false;  // per-member statements such as counters
  std::uint64_t handle = 0;     // the kernel's number of this set: a set made again gets a new one
};

// One set's new members for NetfilterSocket::Replace: their keys (keyLen
// bytes each, network order) end to end.
struct SetKeys {
  std::string_view table;
  std::string_view set;
  std::size_t keyLen = 4;
  std::span<const std::uint8_t> keys;
};

// One set's members to add and to remove for NetfilterSocket::Change: keys
// end to end, as in SetKeys. Every key to remove must be a member.
struct SetDelta {
  std::string_view table;
  std::string_view set;
  std::size_t keyLen = 4;
  std::span<const std::uint8_t> add;
  std::span<const std::uint8_t> remove;
};

// One NETLINK_NETFILTER socket in the current network namespace; not shared
// between threads (each set uses its own under its lock).
class NetfilterSocket {
 public:
  // Errors name the attribute they failed on where the kernel does (an older
  // one may not); namedErrors false asks for plain errors, as such a kernel
  // gives, so that tests can take that path too.
  [[nodiscard]] static Result<NetfilterSocket> Open(bool namedErrors = true);

  // The table's handle, which a table made again gets anew (a set's handle
  // counts within its table only); nullopt when it does not exist.
  [[nodiscard]] Result<std::optional<std::uint64_t>> TableHandle(const std::string& table);
  // The set, or nullopt when it (or its table) does not exist.
  [[nodiscard]] Result<std::optional<SetInfo>> GetSet(const std::string& table, const std::string& set);
  // The changes below fail with the kernel's refusal, its errno kept in the
  // error (Error::Errno): ENOENT when the set or table is missing, ENFILE
  // when members outgrow a set's size.
  //
  // Adds the member (its bytes in network order) in a transaction of its
  // own; one already there is no error.
  [[nodiscard]] Result<> AddElement(const std::string& table, const std::string& set,
                                    std::span<const std::uint8_t> key);
  // Removes the member in a transaction of its own. ENOENT also when the
  // member is missing, and then the failed transaction has cost the kernel
  // an abort; so remove only what FindElement has just found.
  [[nodiscard]] Result<> DeleteElement(const std::string& table, const std::string& set,
                                       std::span<const std::uint8_t> key);
  // Whether the set holds the member (its bytes in network order), or the
  // set (or its table) is missing. One round trip where the kernel names the
  // attribute it failed on; otherwise a second one asks for the set.
  enum class Found { Member, NotMember, NoSet };
  // Flushes every set and adds its members, in ONE transaction: all sets
  // change or none does.
  [[nodiscard]] Result<> Replace(std::span<const SetKeys> sets);
  // Adds and removes members of every set, in ONE transaction: all of it
  // happens or none does (a key to remove that is no member fails it all).
  [[nodiscard]] Result<> Change(std::span<const SetDelta> sets);
  [[nodiscard]] Result<Found> FindElement(const std::string& table, const std::string& set,
                                          std::span<const std::uint8_t> key);
  // Every member of the set: their keys (keyLen bytes each, network order)
  // end to end, in the kernel's order, read in one dump, nothing else kept
  // per member. ENOENT when the set or its table is missing. A dump that a
  // change cut across is read again.
  [[nodiscard]] Result<std::vector<std::uint8_t>> ListElements(const std::string& table, const std::string& set,
                                                               std::size_t keyLen);

 private:
  explicit NetfilterSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  // Gives every message of the request the next number and sends it: the number.
  Result<std::uint32_t> send(std::string& request);
  // The next datagram's bytes into buf.
  Result<unsigned int> receive(std::span<char> buf);
  // Sends one request (a get, or a batch) and reads until its first answer:
  // fails with the kernel's errno when it refused; a reply's payload lands
  // in reply, and the offset in the request of the attribute an error
  // names, when the kernel names one, in badAttr.
  Result<> transact(std::string& request, std::string* reply,
                       std::optional<std::uint32_t>* badAttr = nullptr);
  // Sends a dump request and hands every answer's payload to onReply until
  // the dump is done; true when the kernel marked the dump cut by a change.
  Result<bool> dump(std::string& request, const std::function<void(std::string_view)>& onReply);
  // One change to one member, as a transaction of its own.
  Result<> changeElement(std::uint16_t msg, std::uint16_t flags, const std::string& table,
                            const std::string& set, std::span<const std::uint8_t> key);
  // transact for a whole batch (begin, its changes, end): room made for it
  // first, and the further answers of a failed one dropped after.
  Result<> transactBatch(std::string& batch);
  // Grows the send buffer to hold a batch this large, as far as it can.
  void makeRoom(std::size_t bytes);

  UniqueFd fd_;
  std::uint32_t seq_ = 0;
  std::size_t sendBuffer_ = 0;  // SO_SNDBUF as last read; 0: not yet
};

}  // namespace nft
