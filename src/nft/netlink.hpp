// Direct netfilter netlink queries for what libnftables can only answer by
// fetching every member first: one set's description, one member's presence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

// One NETLINK_NETFILTER socket in the current network namespace; not shared
// between threads (each set uses its own under its lock).
class NetfilterSocket {
 public:
  [[nodiscard]] static Result<NetfilterSocket> Open();

  // Whether the table (family inet) exists.
  [[nodiscard]] Result<bool> HasTable(const std::string& table);
  // The table's handle, which a table made again gets anew (a set's handle
  // counts within its table only); nullopt when it does not exist.
  [[nodiscard]] Result<std::optional<std::uint64_t>> TableHandle(const std::string& table);
  // The set, or nullopt when it (or its table) does not exist.
  [[nodiscard]] Result<std::optional<SetInfo>> GetSet(const std::string& table, const std::string& set);
  // Adds the member (its bytes in network order) in a transaction of its
  // own; one already there is no error. Returns the kernel's errno (0 on
  // success): ENOENT when the set or table is missing.
  [[nodiscard]] Result<int> AddElement(const std::string& table, const std::string& set,
                                       std::span<const std::uint8_t> key);
  // Whether the set holds the member (its bytes in network order); false
  // also when the set or table is missing, which GetSet tells apart.
  [[nodiscard]] Result<bool> HasElement(const std::string& table, const std::string& set,
                                        std::span<const std::uint8_t> key);

 private:
  explicit NetfilterSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  // Sends one request and reads until its acknowledgement. Returns the
  // kernel's errno (0 on success); the first reply's payload lands in reply.
  Result<int> transact(std::string& request, std::string* reply);
  // transact for a batch: one sequence number on every message (the
  // begin, the change at offset change, the end).
  Result<int> transactBatch(std::string& batch, std::size_t change);

  UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace nft
