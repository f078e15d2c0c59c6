// A family's addresses as the kernel keys them, end to end: 4 bytes an IPv4
// address, 16 an IPv6 one, network order. A million addresses take 4 or
// 16 MB here, where a string each would take several times that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/validate.hpp"

namespace sets {

class PackedAddresses {
 public:
  explicit PackedAddresses(IpFamily family = IpFamily::V4) : family_(family) {}
  // Keys already end to end (a whole number of them).
  PackedAddresses(IpFamily family, std::vector<std::uint8_t> bytes) : family_(family), bytes_(std::move(bytes)) {}

  IpFamily Family() const { return family_; }
  // Bytes of one address: 4 or 16.
  std::size_t KeyLen() const { return family_ == IpFamily::V4 ? 4 : 16; }
  std::size_t Size() const { return bytes_.size() / KeyLen(); }
  bool Empty() const { return bytes_.empty(); }
  // Every address's key, end to end.
  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  std::span<const std::uint8_t> At(std::size_t i) const { return Bytes().subspan(i * KeyLen(), KeyLen()); }

  void Reserve(std::size_t addresses) { bytes_.reserve(addresses * KeyLen()); }
  // The key must be KeyLen() bytes.
  void Push(std::span<const std::uint8_t> key) { bytes_.insert(bytes_.end(), key.begin(), key.end()); }
  // The address's key; it must be of this family.
  void Push(const IpAddress& address) { Push(address.Bytes()); }
  // The address in text (inet_pton's reading); false, nothing added, unless
  // it is one address of this family.
  [[nodiscard]] bool PushText(std::string_view text);
  // How many different addresses there are: counted on a sorted copy
  // (the keys' size again, for the moment it takes), the order kept here.
  std::size_t CountDistinct() const;
  // Gives the memory back.
  void Clear() { std::vector<std::uint8_t>().swap(bytes_); }

  // The address's text as the agent writes it: IPv4 in dotted decimal, IPv6
  // in the RFC 5952 form (the same as the parse of a request gives).
  void AppendText(std::string& out, std::size_t i) const;
  std::string Text(std::size_t i) const {
    std::string out;
    AppendText(out, i);
    return out;
  }
  // Every address's text, in order (for the few callers that want strings).
  std::vector<std::string> Texts() const;

 private:
  IpFamily family_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sets
