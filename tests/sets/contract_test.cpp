// The production sets' contract, one table of promises run against every
// wing on the real kernel, in the test's own network namespace: whatever
// keeps the sets, the routes can count on the same answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sets/sets.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

using Members = std::vector<std::string>;

// A wing as the door opens it: IPv6 on, a small capacity, unique names.
struct Wing {
  const char* name;
  sets::Backend backend;
  bool bulk = false;
};
PRINT_TABLE_ROW_AS(Wing, name)

constexpr std::size_t kCapacity = 8;

class SetsContract : public testing::TestWithParam<Wing> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    const Wing& wing = GetParam();
    config_.backend = wing.backend;
    config_.bulk = wing.bulk;
    config_.name = "c" + RandStringBytes(10);
    config_.name6 = config_.name + "6";
    config_.maxelem = kCapacity;
    config_.nftTable = "t" + RandStringBytes(10);
    auto opened = sets::Open(config_);
    ASSERT_TRUE(opened) << opened.error().Text();
    sets_ = std::move(*opened);
  }

  void TearDown() override {
    sets_.reset();
    if (config_.name.empty()) return;
    if (GetParam().backend == sets::Backend::Nft) {
      Sh("nft delete table inet " + config_.nftTable + " 2>/dev/null", true);
    } else {
      Sh("ipset destroy " + config_.name + " 2>/dev/null", true);
      Sh("ipset destroy " + *config_.name6 + " 2>/dev/null", true);
    }
  }

  // Removes a set as an operator (or a firewall reload) would, from outside.
  void removeFromOutside(const std::string& name) {
    if (GetParam().backend == sets::Backend::Nft) {
      Sh("nft delete set inet " + config_.nftTable + " " + name);
    } else {
      Sh("ipset destroy " + name);
    }
  }

  static IpAddress addr(const std::string& text) {
    auto parsed = parseAllowedIp(text, true);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
  }

  // The members of a replace, split by family and counted, as the route
  // hands them over.
  static std::vector<sets::FamilyMembers> batch(const Members& texts) {
    std::vector<sets::FamilyMembers> families;
    families.push_back({sets::PackedAddresses(IpFamily::V4), 0});
    families.push_back({sets::PackedAddresses(IpFamily::V6), 0});
    std::set<std::string> distinct[2];
    for (const auto& text : texts) {
      IpAddress a = addr(text);
      const std::size_t f = a.family == IpFamily::V6 ? 1 : 0;
      distinct[f].insert(a.text);
      families[f].addresses.Push(a);
    }
    for (std::size_t f = 0; f < 2; ++f) families[f].distinct = distinct[f].size();
    return families;
  }

  Result<> replace(const Members& texts) {
    auto prepared = sets_->PrepareReplace();
    if (!prepared) return Failure(prepared.error());
    return (*prepared)->Commit(batch(texts));
  }

  // The listing as one list: the IPv4 members (sorted) before the IPv6 ones.
  Members list() {
    auto listed = sets_->List();
    EXPECT_TRUE(listed) << listed.error().Text();
    Members all;
    for (const auto& family : listed.value_or(std::vector<sets::PackedAddresses>{})) {
      auto texts = family.Texts();
      all.insert(all.end(), texts.begin(), texts.end());
    }
    return all;
  }

  static Members ordered(Members four, Members six) {
    std::ranges::sort(four);
    std::ranges::sort(six);
    four.insert(four.end(), six.begin(), six.end());
    return four;
  }

  Members sortedWithinFamilies(Members listed) {
    Members four, six;
    for (auto& m : listed) (m.find(':') == std::string::npos ? four : six).push_back(std::move(m));
    return ordered(std::move(four), std::move(six));
  }

  sets::Config config_;
  std::unique_ptr<sets::AllowList> sets_;
};

TEST_P(SetsContract, ListsEveryFamilyIPv4First) {
  EXPECT_EQ(list(), Members{}) << "new sets are listed empty, not absent";
  EXPECT_TRUE(sets_->Ipv6());
  for (const char* ip : {"2001:db8::1", "10.0.0.2", "10.0.0.1"}) ASSERT_TRUE(sets_->Add(addr(ip)));
  const Members listed = list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back(), "2001:db8::1") << "IPv4 first";
  EXPECT_EQ(sortedWithinFamilies(listed), ordered({"10.0.0.1", "10.0.0.2"}, {"2001:db8::1"}));
}

TEST_P(SetsContract, AddsTestsAndRemovesOnTheAddressesOwnFamily) {
  struct Step {
    const char* what;
    std::function<Result<>()> run;
    Members after;
  };
  auto add = [this](const char* ip) { return [this, ip] { return sets_->Add(addr(ip)); }; };
  auto remove = [this](const char* ip) { return [this, ip] { return sets_->Remove(addr(ip)); }; };
  const Step steps[] = {
      {"add an IPv4 address", add("10.0.0.1"), {"10.0.0.1"}},
      {"add it again", add("10.0.0.1"), {"10.0.0.1"}},
      {"add an IPv6 address", add("2001:db8::1"), {"10.0.0.1", "2001:db8::1"}},
      {"remove a non-member", remove("10.0.0.9"), {"10.0.0.1", "2001:db8::1"}},
      {"remove the IPv4 member", remove("10.0.0.1"), {"2001:db8::1"}},
      {"remove it again", remove("10.0.0.1"), {"2001:db8::1"}},
      {"remove the IPv6 member", remove("2001:db8::1"), {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto done = step.run();
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(sortedWithinFamilies(list()), sortedWithinFamilies(step.after));
    for (const char* ip : {"10.0.0.1", "2001:db8::1", "10.0.0.9"}) {
      const bool member = std::ranges::count(step.after, std::string(ip)) == 1;
      EXPECT_EQ(sets_->Has(addr(ip)).value_or(!member), member) << ip;
    }
  }
  // The families are apart: an address is looked for in its own set only.
  ASSERT_TRUE(sets_->Add(addr("2001:db8::a")));
  const std::string four = GetParam().backend == sets::Backend::Nft
                               ? Sh("nft list set inet " + config_.nftTable + " " + config_.name)
                               : Sh("ipset list " + config_.name);
  EXPECT_EQ(four.find("2001:db8::a"), std::string::npos) << four;
}

TEST_P(SetsContract, HoldsTheFamiliesCapacity) {
  EXPECT_EQ(sets_->Capacity(IpFamily::V4), kCapacity);
  EXPECT_EQ(sets_->Capacity(IpFamily::V6), kCapacity);
}

TEST_P(SetsContract, ReplacesWholeOrNotAtAll) {
  ASSERT_TRUE(replace({"10.0.0.1", "10.0.0.2", "2001:db8::1"}));
  const Members before = ordered({"10.0.0.1", "10.0.0.2"}, {"2001:db8::1"});
  EXPECT_EQ(sortedWithinFamilies(list()), before);

  // Exactly the new members, repeats once; the old ones gone.
  ASSERT_TRUE(replace({"10.0.0.3", "10.0.0.3", "2001:db8::2"}));
  EXPECT_EQ(sortedWithinFamilies(list()), ordered({"10.0.0.3"}, {"2001:db8::2"}));
  ASSERT_TRUE(replace({"10.0.0.1", "10.0.0.2", "2001:db8::1"}));

  // The second family can't take its members (more than its capacity): the
  // first, already good, must not change either.
  Members tooMany{"10.0.0.7"};
  for (std::size_t i = 1; i <= 4 * kCapacity; ++i) tooMany.push_back("2001:db8::f:" + std::to_string(i));
  EXPECT_FALSE(replace(tooMany));
  EXPECT_EQ(sortedWithinFamilies(list()), before) << "a failing second family leaves both unchanged";

  // A replace prepared and dropped changes nothing.
  {
    auto prepared = sets_->PrepareReplace();
    ASSERT_TRUE(prepared) << prepared.error().Text();
  }
  EXPECT_EQ(sortedWithinFamilies(list()), before);
  EXPECT_EQ(TemporarySets(), Members{}) << "nothing of a replace stays behind";
}

// Readers see the old contents or the new, never a mix of two replaces and
// never one family replaced and the other not.
TEST_P(SetsContract, AListTakenDuringReplacesIsOneOfThem) {
  const Members a{"10.0.1.1", "10.0.1.2", "10.0.1.3", "2001:db8::a1", "2001:db8::a2"};
  const Members b{"10.0.2.1", "10.0.2.2", "2001:db8::b1", "2001:db8::b2", "2001:db8::b3"};
  ASSERT_TRUE(replace(a));
  const Members wantA = sortedWithinFamilies(a), wantB = sortedWithinFamilies(b);
  // Replaces until the reader has seen enough lists, whichever is faster.
  std::atomic<int> lists{0};
  std::atomic<bool> done{false}, seenEnough{false};
  std::thread writer([&] {
    for (int i = 0; !seenEnough && (i < 12 || (lists < 60 && i < 2000)); ++i)
      EXPECT_TRUE(replace(i % 2 == 0 ? b : a));
    done = true;
  });
  int mixed = 0;
  for (; !done && !seenEnough; seenEnough = mixed > 3) {
    const Members seen = sortedWithinFamilies(list());
    ++lists;
    if (seen != wantA && seen != wantB) {
      ++mixed;
      ADD_FAILURE() << "a list mixed two replaces: " << testing::PrintToString(seen);
    }
  }
  writer.join();
}

// A change of both families at once: added and removed members as one, an
// added member or a removed non-member no change, and a list taken meanwhile
// sees all of it or none.
TEST_P(SetsContract, AppliesAChangeOfBothFamiliesAsOne) {
  ASSERT_TRUE(replace({"10.0.0.1", "10.0.0.2", "2001:db8::1"}));
  auto change = [this](const Members& add, const Members& remove) {
    sets::Change c;
    for (const auto& t : add) c.add.push_back(addr(t));
    for (const auto& t : remove) c.remove.push_back(addr(t));
    return sets_->Apply(c);
  };
  ASSERT_TRUE(change({"10.0.0.3", "2001:db8::2", "10.0.0.1"}, {"10.0.0.2", "2001:db8::1", "10.0.0.9"}));
  EXPECT_EQ(sortedWithinFamilies(list()), ordered({"10.0.0.1", "10.0.0.3"}, {"2001:db8::2"}));
  ASSERT_TRUE(change({}, {}));
  EXPECT_EQ(sortedWithinFamilies(list()), ordered({"10.0.0.1", "10.0.0.3"}, {"2001:db8::2"}));

  const Members a{"10.0.1.1", "10.0.1.2", "2001:db8::a1"};
  const Members b{"10.0.2.1", "10.0.2.2", "2001:db8::b1"};
  ASSERT_TRUE(replace(a));
  const Members wantA = sortedWithinFamilies(a), wantB = sortedWithinFamilies(b);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(i % 2 == 0 ? change(b, a) : change(a, b));
    done = true;
  });
  int mixed = 0;
  while (!done && mixed <= 3) {
    const Members seen = sortedWithinFamilies(list());
    if (seen != wantA && seen != wantB) {
      ++mixed;
      ADD_FAILURE() << "a list saw part of a change: " << testing::PrintToString(seen);
    }
  }
  writer.join();
}

// Removed from outside (an operator, a firewall reload): an operation never
// reports a change it did not make, and a wing that makes the set again
// holds what it said it holds.
TEST_P(SetsContract, ASetRemovedFromOutsideNeverCostsATruthfulAnswer) {
  ASSERT_TRUE(sets_->Add(addr("10.0.0.1")));
  removeFromOutside(config_.name);
  const auto added = sets_->Add(addr("10.0.0.2"));
  if (added) {
    EXPECT_EQ(sets_->Has(addr("10.0.0.2")).value_or(false), true);
    const Members listed = list();
    EXPECT_EQ(std::ranges::count(listed, std::string("10.0.0.2")), 1) << "an add that succeeded is there";
  }
  const auto removed = sets_->Remove(addr("10.0.0.2"));
  if (removed) {
    EXPECT_EQ(sets_->Has(addr("10.0.0.2")).value_or(false), false) << "a removal that succeeded is done";
  }
  const auto listed = sets_->List();
  if (listed) {
    EXPECT_EQ(std::ranges::count((*listed)[0].Texts(), std::string("10.0.0.2")), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Wings, SetsContract,
                         testing::Values(Wing{"ipset", sets::Backend::Ipset},
                                         Wing{"ipsetBulk", sets::Backend::Ipset, true},
                                         Wing{"nft", sets::Backend::Nft}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
