// Lookup of an address's hardware address: IPv4 in the kernel's ARP table,
// read afresh from its text form on every call; IPv6 in the kernel's
// neighbour table, asked over rtnetlink on every call.
#pragma once

#include <string>

#include "util.hpp"

// The kernel's ARP table. Start-up refuses to run when it does not exist.
inline constexpr const char* arpTablePath = "/proc/net/arp";

// Column indexes of a table line.
inline constexpr std::size_t f_IPAddr = 0;
inline constexpr std::size_t f_HWType = 1;
inline constexpr std::size_t f_Flags = 2;
inline constexpr std::size_t f_HWAddr = 3;
inline constexpr std::size_t f_Mask = 4;
inline constexpr std::size_t f_Device = 5;

// Returned, by identity, when no line of the table holds the address.
extern const Error ArpEntryNotFound;

// The hardware address of the first line whose first field is exactly ip;
// ArpEntryNotFound when none; the open error when the table can't be opened.
[[nodiscard]] Result<std::string> GetArpEntry(const std::string& ip);

// The same lookup in the table at path; GetArpEntry passes arpTablePath.
[[nodiscard]] Result<std::string> lookupArpEntry(const char* path, const std::string& ip);

// The hardware address of the IPv6 address ip (any text inet_pton takes)
// in the kernel's neighbour table, asked with an RTM_GETNEIGH dump: the first
// entry for ip that holds a link-layer address, written as /proc/net/arp
// writes one (lower-case hex bytes joined by ":"); ArpEntryNotFound when
// there is none; the socket's error when the kernel can't be asked.
[[nodiscard]] Result<std::string> GetNeighbourEntry(const std::string& ip);
