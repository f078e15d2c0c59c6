// The direct netlink look-up of one member against the real kernel: whether
// or not the kernel names the attribute its error is about, a non-member and
// a missing set are told apart.
#include <array>
#include <cerrno>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "sets/nft/netlink.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/table.hpp"

namespace {

using namespace std::chrono_literals;
using nft::NetfilterSocket;
using Found = NetfilterSocket::Found;

// A fatal assertion here leaves only this helper, so the calling test carries on after a failed
// command. A wait that yields no exit status becomes -1 and so counts as a failure.
void mustNft(const std::string& command) {
  ChildProcess child({"/usr/sbin/nft", command}, CurrentEnvironment());
  ASSERT_EQ(child.Wait(30s).value_or(-1), 0) << command << ": " << child.Stderr();
}

std::array<std::uint8_t, 4> ipv4(const char* text) {
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET, text, bytes.data()), 1) << text;
  return bytes;
}

// The flag goes to NetfilterSocket::Open, and both values must give the same answers below.
struct ErrorsRow {
  const char* name;
  bool named;
};
PRINT_TABLE_ROW_AS(ErrorsRow, name)

class FindElement : public testing::TestWithParam<ErrorsRow> {};

TEST_P(FindElement, TellsANonMemberFromAMissingSet) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = "t" + RandStringBytes(12);
  mustNft("add table inet " + table);
  mustNft("add set inet " + table + " s { type ipv4_addr; }");
  mustNft("add set inet " + table + " empty { type ipv4_addr; }");
  mustNft("add element inet " + table + " s { 10.0.0.1 }");
  auto socket = NetfilterSocket::Open(GetParam().named);
  ASSERT_TRUE(socket) << socket.error().Text();

  // A missing set or table is an answer, NoSet, not an error. The cases share one socket, so each
  // look-up must also work after the ones before it.
  const struct {
    const char* what;
    std::string table, set;
    const char* ip;
    Found want;
  } cases[] = {
      {"a member", table, "s", "10.0.0.1", Found::Member},
      {"a non-member", table, "s", "10.0.0.2", Found::NotMember},
      {"any address of an empty set", table, "empty", "10.0.0.1", Found::NotMember},
      {"a missing set", table, "nosuchset", "10.0.0.1", Found::NoSet},
      {"a missing table", "nosuchtable", "s", "10.0.0.1", Found::NoSet},
  };
  for (const auto& c : cases) {
    const auto key = ipv4(c.ip);
    auto found = socket->FindElement(c.table, c.set, key);
    ASSERT_TRUE(found) << c.what << ": " << found.error().Text();
    EXPECT_EQ(*found, c.want) << c.what;
  }

  // Removing: a member goes; a non-member is refused (the caller looks first).
  const auto member = ipv4("10.0.0.1");
  EXPECT_TRUE(socket->DeleteElement(table, "s", member));
  // A failed look-up is turned into Member, the wrong answer here, so it can't pass for a
  // successful removal.
  EXPECT_EQ(socket->FindElement(table, "s", member).value_or(Found::Member), Found::NotMember);
  // The same key a second time is now a non-member, and the error must carry the kernel's ENOENT.
  const auto again = socket->DeleteElement(table, "s", member);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), ENOENT) << "the kernel's refusal is kept: " << again.error().Text();
}

INSTANTIATE_TEST_SUITE_P(KernelErrors, FindElement,
                         testing::Values(ErrorsRow{"Named", true}, ErrorsRow{"Plain", false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
