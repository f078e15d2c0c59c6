// IpSet against the real ipset tool and kernel, in the test's own network
// namespace; every set has a name of its own.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "sets/ipset/ipset.hpp"
#include "support/addresses.hpp"
#include "support/netns.hpp"

using Members = std::vector<std::string>;

namespace {

// NewIpSet takes over a set that already has the given name, so a fresh random name per test keeps
// members of one test out of another.
std::string uniqueName() { return "k" + RandStringBytes(14); }

// Takes the list by value, so the caller's copy keeps the order the tool gave. A hash set lists
// its members in no useful order, so comparisons with a written-out list need this first.
Members sorted(Members m) {
  std::sort(m.begin(), m.end());
  return m;
}

// The set's members, sorted; fails the test when the listing fails.
Members membersOf(IpSet& set) {
  auto listed = set.List();
  // The streamed text is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(listed) << listed.error().Text();
  // A failed listing looks like an empty set to the caller, but the test is already marked failed
  // by then. ASSERT can't be used here because the function returns a value.
  return listed ? sorted(*listed) : Members{};
}

// A final line end adds no extra entry, so "a\nb\n" gives two lines and an empty text gives none,
// while blank lines in between are kept.
Members lines(const std::string& text) {
  Members out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The names of every set in the namespace, from the tool's plain listing.
Members setNames() {
  IpsetRun run = runIpsetCommand({"list", "-n"});
  // Err() converts to true when the command succeeded, so this expects success despite the name.
  EXPECT_TRUE(run.Err()) << run.Err().error().Text();
  return lines(run.Stdout);
}

std::unique_ptr<IpSet> newSet(const std::string& name) {
  auto set = NewIpSet(name);
  EXPECT_TRUE(set) << set.error().Text();
  // EXPECT does not stop the test, so callers must check the pointer for null before using it.
  return set ? std::move(*set) : nullptr;
}

TEST(KernelIpSet, CreateAdoptsAnExistingSetWithItsMembers) {
  REQUIRE_PRIVATE_NETNS();
  const std::string name = uniqueName();
  auto first = newSet(name);
  ASSERT_TRUE(first);
  EXPECT_EQ(membersOf(*first), Members{}) << "a new set is listed empty, not absent";
  ASSERT_TRUE(first->AddIp("10.0.0.1"));
  ASSERT_TRUE(first->AddIp("10.0.0.2"));

  // A second handle on the same name while the first still exists: creation must succeed and show
  // the members added through the first.
  auto again = newSet(name);
  ASSERT_TRUE(again);
  EXPECT_EQ(membersOf(*again), (Members{"10.0.0.1", "10.0.0.2"}));
  Members names = setNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
}

TEST(KernelIpSet, CreateRefusedForASetOfAnotherType) {
  REQUIRE_PRIVATE_NETNS();
  const std::string name = uniqueName();
  // Made with the tool directly, so that the name is already taken by a set of a type NewIpSet
  // does not accept.
  ASSERT_TRUE(runIpsetCommand({"create", name, "hash:net"}).Err());
  auto set = NewIpSet(name);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "exit status 1");
  // With -t the tool prints only the set's header, which is enough to see that the refused
  // creation did not replace the set.
  IpsetRun run = runIpsetCommand({"list", name, "-t"});
  EXPECT_NE(run.Stdout.find("Type: hash:net"), std::string::npos) << "left as it was: " << run.Stdout;
}

TEST(KernelIpSet, AddAndRemoveAreIdempotent) {
  REQUIRE_PRIVATE_NETNS();
  auto set = newSet(uniqueName());
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->AddIp("10.0.0.1"));
  // The ipset tool by itself refuses a repeated add and the removal of a non-member, so success
  // here and below is a promise of AddIp and RemoveIp. The listings show that the repeats also
  // change nothing.
  EXPECT_TRUE(set->AddIp("10.0.0.1"));
  EXPECT_EQ(membersOf(*set), Members{"10.0.0.1"});
  EXPECT_TRUE(set->RemoveIp("10.0.0.1"));
  EXPECT_TRUE(set->RemoveIp("10.0.0.1"));
  EXPECT_TRUE(set->RemoveIp("10.0.0.99"));
  EXPECT_EQ(membersOf(*set), Members{});
}

TEST(KernelIpSet, HasIp) {
  REQUIRE_PRIVATE_NETNS();
  auto set = newSet(uniqueName());
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->AddIp("10.0.0.1"));

  auto member = set->HasIp("10.0.0.1");
  auto nonMember = set->HasIp("10.0.0.2");
  // Both results must hold an answer before they are dereferenced; the answers themselves are
  // checked after.
  ASSERT_TRUE(member && nonMember);
  EXPECT_TRUE(*member);
  EXPECT_FALSE(*nonMember);

  auto rejected = set->HasIp("not-an-address");
  ASSERT_TRUE(rejected) << "a refusal of the tool is an answer";
  EXPECT_FALSE(*rejected);

  ASSERT_TRUE(set->Destroy());
  // A missing set answers "not a member" rather than an error, so a false from HasIp does not
  // prove that the set exists. List does report the missing set.
  auto missingSet = set->HasIp("10.0.0.1");
  ASSERT_TRUE(missingSet) << missingSet.error().Text();
  EXPECT_FALSE(*missingSet);
}

TEST(KernelIpSet, ListGivesTheToolsOrder) {
  REQUIRE_PRIVATE_NETNS();
  const std::string name = uniqueName();
  auto set = newSet(name);
  ASSERT_TRUE(set);
  // The last octet keeps all 100 addresses distinct and i % 7 spreads them over seven third
  // octets, so 9 becomes 10.0.2.9. With this many, a listing in insertion or sorted order would
  // hardly match the tool's by chance.
  for (int i = 1; i <= 100; ++i)
    ASSERT_TRUE(set->AddIp("10.0." + std::to_string(i % 7) + "." + std::to_string(i)));

  auto listed = set->List();
  ASSERT_TRUE(listed) << listed.error().Text();
  // The plain listing prints the members after "Members:", one a line.
  Members plain = lines(runIpsetCommand({"list", name}).Stdout);
  // Everything up to this line is the set's header and must not be compared as members.
  auto start = std::find(plain.begin(), plain.end(), "Members:");
  ASSERT_NE(start, plain.end());
  Members expected(start + 1, plain.end());
  std::erase(expected, "");
  EXPECT_EQ(listed->size(), 100u);
  // Compared without sorting, because the order itself is under test. The set does not change
  // between the two listings.
  EXPECT_EQ(*listed, expected);
}

TEST(KernelIpSet, SwapExchangesContentsNotNames) {
  REQUIRE_PRIVATE_NETNS();
  const std::string prodName = uniqueName();
  auto prod = newSet(prodName);
  auto tmp = NewTemporaryIpSet();
  // Either pointer may have failed, so the message asks tmp for its error only when tmp is the one
  // without a value.
  ASSERT_TRUE(prod && tmp) << (tmp ? "" : tmp.error().Text());
  ASSERT_TRUE(prod->AddIp("10.0.0.1"));
  ASSERT_TRUE((*tmp)->AddIp("10.0.0.2"));
  ASSERT_TRUE((*tmp)->AddIp("10.0.0.3"));

  ASSERT_TRUE(prod->Swap(**tmp));
  // Each handle keeps its name and now finds the other's members, which is how a filled temporary
  // set can take the place of a live one.
  EXPECT_EQ(membersOf(*prod), (Members{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(membersOf(**tmp), Members{"10.0.0.1"});
}

TEST(KernelIpSet, DestroyRemovesTheSet) {
  REQUIRE_PRIVATE_NETNS();
  auto tmp = NewTemporaryIpSet();
  ASSERT_TRUE(tmp) << tmp.error().Text();
  const std::string name = (*tmp)->Name();
  ASSERT_TRUE((*tmp)->AddIp("10.0.0.1"));
  Members before = setNames();
  // Without seeing the name listed first, its absence after Destroy would prove nothing.
  ASSERT_NE(std::find(before.begin(), before.end(), name), before.end());

  ASSERT_TRUE((*tmp)->Destroy());
  Members after = setNames();
  EXPECT_EQ(std::find(after.begin(), after.end(), name), after.end());
  auto listed = (*tmp)->List();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "exit status 1");
  // Unlike RemoveIp, Destroy is not idempotent: a second call reports the tool's failure.
  auto again = (*tmp)->Destroy();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "exit status 1");
}

}  // namespace

namespace {

TEST(KernelIpSet, RestoreIpsAddsEveryAddressOnce) {
  REQUIRE_PRIVATE_NETNS();
  auto set = newSet(uniqueName());
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->AddIp("10.0.0.1"));
  // One address is already a member and one is repeated in the batch. Neither may make the restore
  // fail, and the four entries end as three members.
  const std::vector<std::string_view> ips{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.2"};
  auto restored = set->RestoreIps(AsAddresses(ips));
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(membersOf(*set), (Members{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  ASSERT_TRUE(set->Destroy());
}

}  // namespace
