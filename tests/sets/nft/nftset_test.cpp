// NftSet against the real kernel (netlink and libnftables), in the test's own
// network namespace; every test keeps its sets in a table of its own, and
// changes "from outside" go through the nft command as an operator's would.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sets/nft/nftset.hpp"
#include "sets/nft/snapshot.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/table.hpp"

namespace {

using namespace std::chrono_literals;
using Members = std::vector<std::string>;
using nft::Family;
using nft::NftSet;
using nft::SetSpec;

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// One run of a program with the test's environment, e.g. {"/usr/sbin/nft", ...}.
CliRun runProgram(std::vector<std::string> argv) {
  ChildProcess child(std::move(argv), CurrentEnvironment());
  CliRun run;
  run.status = child.Wait(30s).value_or(-1);
  run.out = child.Stdout();
  run.err = child.Stderr();
  return run;
}

CliRun nftCli(std::string command) { return runProgram({"/usr/sbin/nft", std::move(command)}); }

// Runs an nft command that must succeed.
void mustNft(const std::string& command) {
  CliRun run = nftCli(command);
  ASSERT_EQ(run.status, 0) << command << ": " << run.err;
}

std::string uniqueTable() { return "t" + RandStringBytes(12); }

SetSpec specOf(const std::string& table, Family family, std::optional<std::size_t> maxelem = std::nullopt) {
  return SetSpec{table, family == Family::Ipv4 ? "allowedIps" : "allowedIps6", family, maxelem};
}

std::unique_ptr<NftSet> openSet(const SetSpec& spec) {
  auto set = NftSet::Open(spec);
  EXPECT_TRUE(set) << set.error().Text();
  return set ? std::move(*set) : nullptr;
}

Members sorted(Members m) {
  std::sort(m.begin(), m.end());
  return m;
}

Members membersOf(NftSet& set) {
  auto listed = set.List();
  EXPECT_TRUE(listed) << listed.error().Text();
  return listed ? sorted(*listed) : Members{};
}

// The address parsed as the routes hand it over (its family by its text).
IpAddress addr(const std::string& ip) {
  auto parsed = nft::ParseMember(ip.find(':') == std::string::npos ? Family::Ipv4 : Family::Ipv6, ip);
  EXPECT_TRUE(parsed) << ip;
  return parsed.value_or(IpAddress{});
}

// The members for a replace, counted: of the first one's family (IPv4 when
// none).
sets::FamilyMembers batch(const Members& m) {
  const IpFamily family = !m.empty() && m.front().find(':') != std::string::npos ? IpFamily::V6 : IpFamily::V4;
  sets::FamilyMembers members{sets::PackedAddresses(family), 0};
  for (const auto& ip : m) members.addresses.Push(addr(ip));
  members.distinct = std::set<std::string>(m.begin(), m.end()).size();
  return members;
}

// Both sets replaced in one transaction, the IPv6 set named first: the lock
// order must not follow the order given.
Result<> replaceBoth(NftSet& four, const Members& fourMembers, NftSet& six, const Members& sixMembers) {
  const auto fourBatch = batch(fourMembers);
  const auto sixBatch = batch(sixMembers);
  const nft::Replacement both[] = {{&six, &sixBatch}, {&four, &fourBatch}};
  return nft::ReplaceAll(both);
}

// The set's snapshot text, as the snapshot writer takes it.
Result<std::string> save(NftSet& set) { return nft::SnapshotSource(set).save(); }

// The texts of a snapshot's members.
Result<Members> snapshotMembers(std::string_view text, const SetSpec& spec) {
  auto read = nft::SnapshotMembers(text, spec);
  if (!read) return Failure(read.error());
  return read->addresses.Texts();
}

// Addresses of one family for the table of operations.
struct FamilyRow {
  const char* name;
  Family family;
  std::string a, b, c;
  std::string otherFamily;
};
PRINT_TABLE_ROW_AS(FamilyRow, name)

const FamilyRow kIpv4{"ipv4", Family::Ipv4, "10.0.0.1", "10.0.0.2", "192.168.7.200", "2001:db8::1"};
const FamilyRow kIpv6{"ipv6", Family::Ipv6, "2001:db8::1", "fe80::1:2", "::1", "10.0.0.1"};

class NftOperations : public testing::TestWithParam<FamilyRow> {};

// The operations one after another on one set, each step checked against
// the members the set must hold afterwards.
TEST_P(NftOperations, OnTheRealKernel) {
  REQUIRE_PRIVATE_NETNS();
  const auto& f = GetParam();
  auto set = openSet(specOf(uniqueTable(), f.family));
  ASSERT_TRUE(set);
  EXPECT_EQ(membersOf(*set), Members{}) << "a new set is listed empty, not absent";

  struct Step {
    std::string what;
    std::function<Result<>()> run;
    Members after;
  };
  auto has = [&set](const std::string& ip, bool want) {
    return [&set, ip, want]() -> Result<> {
      auto r = set->HasIp(addr(ip));
      if (!r) return Failure(r.error());
      if (*r != want) return Failure("HasIp(" + ip + ") answered " + (*r ? "true" : "false"));
      return {};
    };
  };
  const Members bc{f.b, f.c};
  const std::vector<Step> steps{
      {"add", [&] { return set->AddIp(addr(f.a)); }, {f.a}},
      {"add twice", [&] { return set->AddIp(addr(f.a)); }, {f.a}},
      {"has a member", has(f.a, true), {f.a}},
      {"has a non-member", has(f.b, false), {f.a}},
      {"remove a non-member", [&] { return set->RemoveIp(addr(f.b)); }, {f.a}},
      {"replace", [&] { return set->Replace(batch(bc)); }, sorted(bc)},
      {"the replaced member is gone", has(f.a, false), sorted(bc)},
      {"remove", [&] { return set->RemoveIp(addr(f.b)); }, {f.c}},
      {"remove twice", [&] { return set->RemoveIp(addr(f.b)); }, {f.c}},
      {"replace with repeats",
       [&] {
         return set->Replace(batch({f.a, f.a}));
       },
       {f.a}},
  };
  for (const auto& step : steps) {
    auto r = step.run();
    EXPECT_TRUE(r) << step.what << ": " << r.error().Text();
    EXPECT_EQ(membersOf(*set), sorted(step.after)) << "after " << step.what;
  }

  // An address of the other family is refused before it can reach the
  // kernel, whatever it would have done there.
  const IpAddress other = addr(f.otherFamily);
  EXPECT_FALSE(set->AddIp(other)) << "add " << other.text;
  EXPECT_FALSE(set->RemoveIp(other)) << "remove " << other.text;
  EXPECT_FALSE(set->HasIp(other)) << "has " << other.text;
  EXPECT_FALSE(set->Replace(batch({f.otherFamily}))) << "replace with " << other.text;
  EXPECT_EQ(membersOf(*set), Members{f.a}) << "no refused address changed the set";
}

// A member read from a file or a listing: anything but one address of the
// family is refused, whatever it would have done in a command.
TEST_P(NftOperations, AMemberTextIsOneAddressOfTheFamily) {
  const auto& f = GetParam();
  EXPECT_TRUE(nft::ParseMember(f.family, f.a));
  for (const std::string& bad : {f.otherFamily, std::string(""), f.b + " ", f.b + "\nflush ruleset",
                                 f.b + " }; flush ruleset; add element inet x y { " + f.c, f.b + "/24",
                                 f.b + std::string(1, '\0') + " }; flush ruleset"})
    EXPECT_FALSE(nft::ParseMember(f.family, bad)) << bad;
}

INSTANTIATE_TEST_SUITE_P(Families, NftOperations, testing::Values(kIpv4, kIpv6),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(NftSet, AdoptsAnExistingTableAndSetWithItsMembersAndLeavesTheChainsAlone) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  mustNft("add table inet " + table);
  mustNft("add set inet " + table + " allowedIps { type ipv4_addr; size 16; counter; }");
  mustNft("add element inet " + table + " allowedIps { 10.0.0.1, 10.0.0.2 }");
  mustNft("add chain inet " + table + " input { type filter hook input priority 0; policy accept; }");
  mustNft("add rule inet " + table + " input ip saddr @allowedIps accept");
  const std::string before = nftCli("list table inet " + table).out;

  auto set = openSet(specOf(table, Family::Ipv4, 16));
  ASSERT_TRUE(set);
  EXPECT_EQ(membersOf(*set), (Members{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(nftCli("list table inet " + table).out, before) << "adoption changed nothing";

  ASSERT_TRUE(set->AddIp(addr("10.0.0.3")));
  auto six = openSet(specOf(table, Family::Ipv6));
  ASSERT_TRUE(six) << "a second set beside the first in the same table";
  const std::string after = nftCli("list table inet " + table).out;
  EXPECT_NE(after.find("ip saddr @allowedIps accept"), std::string::npos) << after;
  EXPECT_EQ(membersOf(*set), (Members{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
}

struct RefusalRow {
  const char* name;
  const char* declaration;  // the set found at start-up
  std::optional<std::size_t> maxelem;
  const char* says;  // part of the refusal's text
};
PRINT_TABLE_ROW_AS(RefusalRow, name)

class NftRefusal : public testing::TestWithParam<RefusalRow> {};

TEST_P(NftRefusal, ASetOfAnotherKindIsLeftAsItIs) {
  REQUIRE_PRIVATE_NETNS();
  const auto& row = GetParam();
  const std::string table = uniqueTable();
  mustNft("add table inet " + table);
  mustNft("add set inet " + table + " allowedIps { " + row.declaration + " }");
  const std::string before = nftCli("list table inet " + table).out;

  auto set = NftSet::Open(specOf(table, Family::Ipv4, row.maxelem));
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().Text().find("not the agent's kind"), std::string::npos) << set.error().Text();
  EXPECT_NE(set.error().Text().find(row.says), std::string::npos) << set.error().Text();
  EXPECT_EQ(set.error().Text().find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(nftCli("list table inet " + table).out, before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NftRefusal,
    testing::Values(RefusalRow{"other_family", "type ipv6_addr;", std::nullopt, "type ipv6_addr"},
                    RefusalRow{"other_type", "type inet_service;", std::nullopt, "type datatype"},
                    RefusalRow{"intervals", "type ipv4_addr; flags interval;", std::nullopt, "interval"},
                    RefusalRow{"timeouts", "type ipv4_addr; flags timeout;", std::nullopt, "timeout"},
                    RefusalRow{"other_size", "type ipv4_addr; size 10;", 20, "size 10"},
                    RefusalRow{"size_where_none_is_set", "type ipv4_addr; size 10;", std::nullopt,
                               "size 10"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NftSet, ANameThatIsNotAnIdentifierIsRefusedBeforeAnyCommand) {
  REQUIRE_PRIVATE_NETNS();
  for (const char* name : {"", "a b", "x;flush ruleset", "a}", "9lives", "a\nb"}) {
    auto set = NftSet::Open(SetSpec{"tname", name, Family::Ipv4, std::nullopt});
    EXPECT_FALSE(set) << name;
    auto table = NftSet::Open(SetSpec{name, "s", Family::Ipv4, std::nullopt});
    EXPECT_FALSE(table) << name;
  }
  EXPECT_NE(nftCli("list table inet tname").status, 0) << "nothing was created";
}

// A failure anywhere in a replace leaves every set as it was: nothing is
// half replaced, in one set or across both.
TEST(NftSet, AFailedReplaceLeavesTheSetsAsTheyWere) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto four = openSet(specOf(table, Family::Ipv4, 4));
  auto six = openSet(specOf(table, Family::Ipv6, 4));
  ASSERT_TRUE(four && six);
  const Members oldFour{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  const Members oldSix{"2001:db8::1"};
  ASSERT_TRUE(four->Replace(batch(oldFour)));
  ASSERT_TRUE(six->Replace(batch(oldSix)));

  const Members newFour{"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"};
  const Members fiveSix{"2001:db8::a", "2001:db8::b", "2001:db8::c", "2001:db8::d", "2001:db8::e"};
  const Members fiveFour{"10.2.0.1", "10.2.0.2", "10.2.0.3", "10.2.0.4", "10.2.0.5"};
  {
    auto r = four->Replace(batch(fiveFour));
    ASSERT_FALSE(r) << "over the size: the kernel refuses it";
    EXPECT_TRUE(r.error().Text().starts_with("nft replace of inet " + table + " allowedIps: "))
        << r.error().Text();
    EXPECT_EQ(r.error().Text().find('\n'), std::string::npos) << r.error().Text();
    EXPECT_EQ(membersOf(*four), oldFour);
  }
  {
    // The IPv4 half is fine; the IPv6 half breaks the size: neither lands.
    auto r = replaceBoth(*four, newFour, *six, fiveSix);
    ASSERT_FALSE(r);
    EXPECT_EQ(membersOf(*four), oldFour);
    EXPECT_EQ(membersOf(*six), oldSix);
  }
  {
    // A full set replaced by as many others: the flushed members make room.
    const Members newSix{"2001:db8::a", "2001:db8::b"};
    auto r = replaceBoth(*four, newFour, *six, newSix);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(membersOf(*four), newFour);
    EXPECT_EQ(membersOf(*six), newSix);
  }
  {
    const auto fourBatch = batch(newFour);
    const nft::Replacement twice[] = {{four.get(), &fourBatch}, {four.get(), &fourBatch}};
    EXPECT_FALSE(nft::ReplaceAll(twice)) << "one set twice would wait on its own lock";
  }
}

// n addresses of the family, distinct for each salt.
// n addresses of the family, in value order (as nft lists them).
Members addressesByValue(Family family, int salt, int n) {
  Members out;
  for (int i = 1; i <= n; ++i)
    out.push_back(family == Family::Ipv4
                      ? "10." + std::to_string(salt) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256)
                      : fmt::format("2001:db8:{:x}::{:x}", salt, i));
  return out;
}

Members addresses(Family family, int salt, int n) { return sorted(addressesByValue(family, salt, n)); }

// A replace too large for one message (its member list has a 16-bit
// length: about 4,000 IPv4 or 2,300 IPv6 members) is still one
// transaction: whole when it fits, and when a later message overflows a
// set's size, nothing changes, and the handles go on working.
TEST(NftSet, AReplaceOfManyMessagesIsStillOneTransaction) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto four = openSet(specOf(table, Family::Ipv4, 12'000));
  auto six = openSet(specOf(table, Family::Ipv6, 7'000));
  ASSERT_TRUE(four && six);
  const Members oldFour = addresses(Family::Ipv4, 1, 10'000);
  const Members oldSix = addresses(Family::Ipv6, 1, 6'000);
  {
    auto r = replaceBoth(*four, oldFour, *six, oldSix);
    ASSERT_TRUE(r) << r.error().Text();
    // Listed whole across the many parts of the kernel's dump, in value order.
    EXPECT_EQ(four->List().value_or(Members{}), addressesByValue(Family::Ipv4, 1, 10'000));
    EXPECT_EQ(six->List().value_or(Members{}), addressesByValue(Family::Ipv6, 1, 6'000));
  }
  const Members newFour = addresses(Family::Ipv4, 2, 10'000);
  const Members sixTooMany = addresses(Family::Ipv6, 2, 7'001);  // overflows in its fourth message
  auto r = replaceBoth(*four, newFour, *six, sixTooMany);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "nft replace of inet " + table + " allowedIps and inet " + table +
                                  " allowedIps6: more members than a set can hold (inet " + table +
                                  " allowedIps6: 7001 members, size 7000)");
  EXPECT_EQ(membersOf(*four), oldFour);
  EXPECT_EQ(membersOf(*six), oldSix);
  // The failed transaction's further answers must not be taken for these.
  EXPECT_TRUE(four->AddIp(addr("10.9.9.9")));
  EXPECT_EQ(four->HasIp(addr("10.9.9.9")).value_or(false), true);
  EXPECT_EQ(six->HasIp(addr(oldSix.front())).value_or(false), true);
}

TEST(NftSet, ASetRemovedFromOutsideIsNoticedAndMadeAgain) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto set = openSet(specOf(table, Family::Ipv4, 64));
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->AddIp(addr("10.0.0.1")));

  for (const std::string& removal :
       {"delete set inet " + table + " allowedIps", "delete table inet " + table}) {
    mustNft(removal);
    auto exists = set->Exists();
    ASSERT_TRUE(exists) << exists.error().Text();
    EXPECT_FALSE(*exists) << removal;
    EXPECT_FALSE(set->HasIp(addr("10.0.0.1"))) << "a gone set is an error, not a non-member";
    EXPECT_FALSE(set->AddIp(addr("10.0.0.2")));
    EXPECT_FALSE(set->RemoveIp(addr("10.0.0.1")));
    EXPECT_FALSE(set->List());

    auto made = set->Ensure();
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_TRUE(*made) << "made again";
    EXPECT_EQ(set->Exists().value_or(false), true);
    EXPECT_EQ(membersOf(*set), Members{});
    ASSERT_TRUE(set->AddIp(addr("10.0.0.1")));
    auto again = set->Ensure();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "present: adopted, not made";
    EXPECT_EQ(membersOf(*set), Members{"10.0.0.1"});
  }
}

// A firewall reload that flushes the ruleset and declares the set again
// leaves a set of the name, empty: it must count as lost all the same.
TEST(NftSet, ASetDeclaredAgainInItsPlaceCountsAsLost) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto set = openSet(specOf(table, Family::Ipv4));
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->AddIp(addr("10.0.0.1")));
  for (const std::string& redeclare :
       {"delete set inet " + table + " allowedIps; add set inet " + table + " allowedIps { type ipv4_addr; }",
        "delete table inet " + table + "; add table inet " + table + "; add set inet " + table +
            " allowedIps { type ipv4_addr; }"}) {
    mustNft(redeclare);
    EXPECT_EQ(set->Exists().value_or(true), false) << redeclare;
    auto adopted = set->Ensure();
    ASSERT_TRUE(adopted) << adopted.error().Text();
    EXPECT_FALSE(*adopted) << "there: adopted, not made";
    EXPECT_EQ(set->Exists().value_or(false), true) << "the new set is the handle's own now";
  }
}

// What Save writes reads back to its members; any other text is refused, so
// that a snapshot file can carry no other command.
TEST(NftSavedMembers, ReadsWhatSaveWritesAndNothingElse) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto set = openSet(specOf(table, Family::Ipv4, 8));
  ASSERT_TRUE(set);
  for (const Members& members : {Members{"10.0.0.1", "10.0.0.2"}, Members{}}) {
    ASSERT_TRUE(set->Replace(batch(members)));
    const auto text = save(*set);
    ASSERT_TRUE(text);
    const auto read = snapshotMembers(*text, set->Spec());
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, members);
  }
  ASSERT_TRUE(set->Replace(batch({"10.0.0.1"})));
  const std::string good = save(*set).value_or("");
  const std::string ref = "inet " + table + " allowedIps";
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"ARuleAfter", good + "add rule inet " + table + " input accept\n"},
      {"AnotherSetFlushed", good.substr(0, good.find("flush set")) + "flush set inet " + table + " other\n"},
      {"NotAnAddress", good.substr(0, good.find("add element")) + "add element " + ref + " { 10.0.0.0/8 }\n"},
      {"AChainDeclared", "table inet " + table +
                             " {\n\tset allowedIps {\n\t\ttype ipv4_addr\n\t}\n\tchain c {\n\t}\n}\n" +
                             good.substr(good.find("flush set"))},
      {"Empty", ""},
  };
  for (const auto& row : bad) EXPECT_FALSE(snapshotMembers(row.text, set->Spec())) << row.name;
}

// Saves to a file and loads it with `nft -f`; the text must carry the set
// whole, into an empty namespace and onto a table whose chain must survive.
class NftSave : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  std::string saveToFile(NftSet& set) {
    auto saved = save(set);
    EXPECT_TRUE(saved) << saved.error().Text();
    std::ofstream(path_) << saved.value_or("");
    return path_;
  }

  const std::string path_ = ::testing::TempDir() + "nft-save-" + RandStringBytes(8) + ".nft";
};

TEST_F(NftSave, LoadsIntoAFreshNamespace) {
  REQUIRE_PRIVATE_NETNS();
  for (const FamilyRow& f : {kIpv4, kIpv6}) {
    for (const Members& members : {Members{f.a, f.b, f.c}, Members{}}) {
      const std::string table = uniqueTable();
      auto set = openSet(specOf(table, f.family, 8));
      ASSERT_TRUE(set);
      ASSERT_TRUE(members.empty() || set->Replace(batch(members)));
      const std::string file = saveToFile(*set);
      const std::string listSet = "list set inet " + table + " " + set->Spec().name;
      CliRun fresh =
          runProgram({"/usr/bin/unshare", "--net", "/bin/sh", "-c", "nft -f " + file + " && nft " + listSet});
      ASSERT_EQ(fresh.status, 0) << fresh.err;
      EXPECT_EQ(fresh.out, nftCli(listSet).out) << "the same set, size and members";
    }
  }
}

TEST_F(NftSave, LoadsBesideAnOperatorsChainAndGivesExactlyTheSavedMembers) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto set = openSet(specOf(table, Family::Ipv4));
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->Replace(batch({"10.0.0.1", "10.0.0.2"})));
  const std::string file = saveToFile(*set);

  mustNft("add chain inet " + table + " input { type filter hook input priority 0; policy accept; }");
  mustNft("add rule inet " + table + " input ip saddr @allowedIps counter accept");
  mustNft("add set inet " + table + " operators { type ipv4_addr; }");
  mustNft("add element inet " + table + " operators { 192.0.2.1 }");
  ASSERT_TRUE(set->Replace(batch({"10.0.0.9"})));

  CliRun load = runProgram({"/usr/sbin/nft", "-f", file});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(membersOf(*set), (Members{"10.0.0.1", "10.0.0.2"})) << "the saved members, not a merge";
  const std::string after = nftCli("list table inet " + table).out;
  EXPECT_NE(after.find("ip saddr @allowedIps counter"), std::string::npos) << after;
  EXPECT_NE(after.find("elements = { 192.0.2.1 }"), std::string::npos) << after;
}

// Sets of one table changed from two threads at once: each uses its own
// context, and the kernel's transactions must not trip over each other.
TEST(NftSet, TwoSetsOfOneTableChangeConcurrently) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = uniqueTable();
  auto four = openSet(specOf(table, Family::Ipv4));
  auto six = openSet(specOf(table, Family::Ipv6));
  ASSERT_TRUE(four && six);
  auto churn = [](NftSet& set, const std::string& prefix, std::vector<std::string>& errors) {
    for (int i = 0; i < 300; ++i) {
      const std::string ip = prefix + std::to_string(i % 50 + 1);
      auto r = (i % 3 == 2) ? set.RemoveIp(addr(ip)) : set.AddIp(addr(ip));
      if (!r) errors.push_back(ip + ": " + r.error().Text());
      if (i % 25 == 0) {
        if (auto listed = set.List(); !listed) errors.push_back("list: " + listed.error().Text());
      }
    }
  };
  std::vector<std::string> errorsFour, errorsSix;
  std::thread a([&] { churn(*four, "10.0.0.", errorsFour); });
  std::thread b([&] { churn(*six, "2001:db8::", errorsSix); });
  a.join();
  b.join();
  EXPECT_EQ(errorsFour, std::vector<std::string>{});
  EXPECT_EQ(errorsSix, std::vector<std::string>{});
}

}  // namespace
