// GetArpEntry against the kernel's own table, with neighbours made on a veth
// pair in the test's network namespace.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "arp/arp.hpp"
#include "support/netns.hpp"

namespace {

TEST(KernelArp, EntriesOfTheKernelTable) {
  REQUIRE_PRIVATE_NETNS();
  const char* setup =
      "ip link add karp0 type veth peer name karp1 && ip link set karp0 up && "
      "ip addr add 10.9.0.1/24 dev karp0 && "
      "ip neigh add 10.9.0.5 lladdr 02:00:00:00:00:05 dev karp0 nud permanent && "
      "ip neigh add 10.9.0.50 lladdr 02:00:00:00:00:50 dev karp0 nud permanent && "
      "ip neigh add 10.9.0.7 dev karp0 nud incomplete";  // listed with an all-zero address
  ASSERT_EQ(std::system(setup), 0);

  const struct {
    const char* ip;
    const char* mac;  // nullptr: not found
  } cases[] = {
      {"10.9.0.5", "02:00:00:00:00:05"},
      {"10.9.0.50", "02:00:00:00:00:50"},
      {"10.9.0.7", "00:00:00:00:00:00"},
      {"10.9.0.9", nullptr},
      {"10.9.0.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = GetArpEntry(c.ip);
    if (c.mac != nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.mac);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ArpEntryNotFound)) << got.error().Text();
    }
  }
}

}  // namespace
