// The follower against a real etcd and the real sets of both backends, in
// this test's network namespace: converge, follow, one transaction as one
// change, and the faults (etcd down, compaction, a bad key, a lost member,
// TLS, a read-only user).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "etcd/follower.hpp"
#include "sets/sets.hpp"
#include "support/capture.hpp"
#include "support/certs.hpp"
#include "support/etcd.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

// The slash at the end matters: without it, keys under "/allowlist/webby/" would match as well.
constexpr const char* kPrefix = "/allowlist/web/";

// One row of the table of backends; the name becomes the test's suffix and its printed form.
struct Backend {
  const char* name;
  sets::Backend backend;
};
PRINT_TABLE_ROW_AS(Backend, name)

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    // For the last part comma is npos, and substr cuts the oversized count at the end of the text.
    // "a,b" gives "a" from 0 and "b" from 2; an empty list gives one empty part.
    const auto comma = list.find(',', at);
    parts.push_back(list.substr(at, comma - at));
    if (comma == std::string::npos) return parts;
    at = comma + 1;
  }
}

std::string key(const std::string& address) { return kPrefix + address; }

// Every family's members of a listing, as texts.
std::set<std::string> textsOf(const std::vector<sets::PackedAddresses>& families) {
  // A std::set, so that comparisons don't depend on the order in which a backend lists its
  // members.
  std::set<std::string> texts;
  for (const auto& family : families)
    for (auto& text : family.Texts()) texts.insert(std::move(text));
  return texts;
}

// Holds the sets, the follower working on them and the captured output. A test calls open first,
// because the follower refers to *sets_, and then follow, or builds a follower of its own. After
// writing to etcd it calls caughtUp before looking at the members, since changes arrive on the
// follower's own time.
class Following : public ::testing::Test {
 protected:
  // With ipv6 a second set is opened under the same name with "6" added; without it, keys that
  // name IPv6 addresses are skipped.
  void open(sets::Backend backend = sets::Backend::Nft, bool ipv6 = false) {
    const std::string name = UniqueSetName("etcd");
    auto opened = sets::Open({.backend = backend,
                              .name = name,
                              .name6 = ipv6 ? std::optional(name + "6") : std::nullopt,
                              .nftTable = "etcd_test"});
    ASSERT_TRUE(opened) << opened.error().Text();
    sets_ = std::move(*opened);
  }
  // Endpoints and prefix are overwritten here, so callers fill in only TLS files or a user. The
  // default pauses are short to keep retries quick; tests that must change etcd during a pause
  // pass 4s.
  void follow(EtcdCluster& etcd, etcd::Config config = {}, etcd::Backoff backoff = {50ms, 200ms}) {
    config.endpoints = split(etcd.Endpoints());
    config.prefix = kPrefix;
    follower_ = std::make_unique<etcd::Follower>(*sets_, etcd::Client(std::move(config)), backoff);
    follower_->Start();
  }
  std::set<std::string> members() {
    auto listed = sets_->List();
    EXPECT_TRUE(listed) << listed.error().Text();
    return listed ? textsOf(*listed) : std::set<std::string>{};
  }
  // Waits until the follower has applied the cluster's current revision.
  void caughtUp(EtcdCluster& etcd) {
    // Read once, before the wait, so the target doesn't move; the follower may already be past it,
    // hence >= below.
    const auto revision = etcd.Revision();
    EXPECT_TRUE(Eventually([&] { return follower_->Revision() >= revision; }))
        << "at revision " << follower_->Revision() << ", not " << revision;
  }
  std::string metricsText() {
    metrics::Writer w;
    follower_->WriteMetrics(w);
    return w.Text();
  }

  // Captures standard output, where the follower's log lines go. Declared first, so it is
  // destroyed last and outlives the follower.
  CapturedFd out_{1};
  std::unique_ptr<sets::AllowList> sets_;
  std::unique_ptr<etcd::Follower> follower_;  // last: stops before the sets go
};

// TEST_P needs the parameter interface; Following brings the fixture itself.
class FollowingOnBothBackends : public Following, public ::testing::WithParamInterface<Backend> {};

TEST_P(FollowingOnBothBackends, TheSetsBecomeThePrefixThenFollowEveryPutAndDelete) {
  REQUIRE_PRIVATE_NETNS();
  open(GetParam().backend);
  // The first read must replace the members, not just add to them, so this one has to be gone
  // afterwards.
  ASSERT_TRUE(sets_->Add(*parseAllowedIp("10.9.9.9", false)));  // from before: not in etcd
  EtcdCluster etcd;
  etcd.Put(key("10.0.0.1"));
  etcd.Put(key("10.0.0.2"));
  // This key and the next look like the prefix but lie outside it. They must neither become
  // members nor cause the warning about bad keys, which the last check rules out.
  etcd.Put("/allowlist/web", "not under the prefix");
  etcd.Put("/allowlist/webby/10.0.0.3");
  follow(etcd);
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));

  etcd.Put(key("10.0.0.4"));
  etcd.Delete(key("10.0.0.1"));
  // Only the key counts: a new value for a key that exists leaves its member as it is.
  etcd.Put(key("10.0.0.2"), "a new value");
  etcd.Txn({"put " + key("10.0.0.5") + " x", "del " + key("10.0.0.2")});
  caughtUp(etcd);
  // Traced from 1 and 2: adding 4 and deleting 1 leaves 2 and 4, and the transaction then adds 5
  // and deletes 2.
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.4", "10.0.0.5"}));
  EXPECT_TRUE(follower_->Connected());
  EXPECT_EQ(Count(out_.Text(), "WARN:"), 0) << out_.Text();
}

// A list taken while a transaction of 100 puts (and one of 50 deletes and 50
// puts) is applied holds all of it or none of it.
TEST_P(FollowingOnBothBackends, ATransactionIsOneChangeThatNoListSeesInPart) {
  REQUIRE_PRIVATE_NETNS();
  open(GetParam().backend);
  EtcdCluster etcd;
  follow(etcd);
  caughtUp(etcd);
  const auto first = AddressRange("10.1.0.", 100);
  const auto second = AddressRange("10.2.0.", 50);

  // The lister runs until both transactions are applied, so its lists fall before, between and
  // after them, and perhaps during one.
  std::atomic<bool> done{false};
  std::vector<std::string> torn;
  std::thread lister([&] {
    while (!done) {
      auto listed = sets_->List();
      // A list that fails shows nothing about tearing, so it is passed over.
      if (!listed) continue;
      const std::set<std::string> seen = textsOf(*listed);
      const auto ofFirst = std::ranges::count_if(first, [&](const auto& a) { return seen.contains(a); });
      const auto ofSecond = std::ranges::count_if(second, [&](const auto& a) { return seen.contains(a); });
      // Just three states are whole: 0 and 0 at the start, 100 and 0 after the puts, 50 and 50
      // after the swap. A list with 50 and 0, say, would have caught the deletes without their
      // puts.
      const bool before = ofFirst == 0 && ofSecond == 0;
      const bool afterFirst = ofFirst == 100 && ofSecond == 0;
      const bool afterSecond = ofFirst == 50 && ofSecond == 50;
      if (!before && !afterFirst && !afterSecond)
        torn.push_back(std::to_string(ofFirst) + " of the first, " + std::to_string(ofSecond) +
                       " of the second");
    }
  });
  std::vector<std::string> puts;
  for (const auto& a : first) puts.push_back("put " + key(a) + " x");
  etcd.Txn(puts);
  caughtUp(etcd);
  std::vector<std::string> swap;
  // Deletes and puts share one transaction, so the total stays 100 and only the two separate
  // counts can show a tear.
  for (int i = 0; i < 50; ++i) swap.push_back("del " + key(first[i]));
  for (const auto& a : second) swap.push_back("put " + key(a) + " x");
  etcd.Txn(swap);
  caughtUp(etcd);
  done = true;
  // Joined before torn is read: only the lister's thread writes to it, and it has no lock.
  lister.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn lists, such as " << torn.front();
  EXPECT_EQ(members().size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Table, FollowingOnBothBackends,
                         ::testing::Values(Backend{"Ipset", sets::Backend::Ipset},
                                           Backend{"Nft", sets::Backend::Nft}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Following, AKeyThatNamesNoAddressIsSkippedWithOneLine) {
  REQUIRE_PRIVATE_NETNS();
  open();
  EtcdCluster etcd;
  etcd.Put(key("10.0.0.1"));
  etcd.Put(key("not-an-address"));
  follow(etcd);
  // Ends the first read before the next puts, so that those arrive through the watch.
  caughtUp(etcd);
  etcd.Put(key("10.0.0.0/24"));
  etcd.Put(key("2001:db8::1"));  // IPv6 is off
  etcd.Put(key("10.0.0.2"));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  const std::string out = out_.Text();
  // One line for each bad key: the one found by the first read and the two that came through the
  // watch.
  EXPECT_EQ(Count(out, "WARN:"), 3) << out;
  EXPECT_EQ(
      Count(out,
            "WARN: etcd key \"/allowlist/web/not-an-address\" names no address the agent takes; skipped\n"),
      1)
      << out;
  EXPECT_EQ(LinesStarting(metricsText(), "agent_etcd_events_total"),
            (std::set<std::string>{"agent_etcd_events_total{outcome=\"applied\"} 1",
                                   "agent_etcd_events_total{outcome=\"skipped\"} 3"}));
}

// "2001:db8::1" and "2001:db8:0::1" are different keys in etcd but the same address. The member
// may go only when no key names it any more, so deleting the first spelling must change nothing
// and deleting the second removes it.
TEST_F(Following, TwoSpellingsOfOneIpv6AddressAreOneMemberUntilBothAreGone) {
  REQUIRE_PRIVATE_NETNS();
  open(sets::Backend::Nft, true);
  EtcdCluster etcd;
  follow(etcd);
  etcd.Put(key("2001:db8::1"));
  etcd.Put(key("2001:db8:0::1"));
  etcd.Put(key("10.0.0.1"));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "2001:db8::1"}));
  etcd.Delete(key("2001:db8::1"));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "2001:db8::1"}));
  etcd.Delete(key("2001:db8:0::1"));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1"}));
}

// etcd down: the sets stay; changes made while the follower waits out its
// pause come through the resumed watch, without a full read.
TEST_F(Following, EtcdStoppedAndStartedTheWatchResumesWithNothingLost) {
  REQUIRE_PRIVATE_NETNS();
  open();
  EtcdCluster etcd;
  etcd.Put(key("10.0.0.1"));
  etcd.Put(key("10.0.0.2"));
  // Pauses of 4 s leave time to start etcd and make both changes before the follower tries again.
  follow(etcd, {}, {4s, 4s});
  caughtUp(etcd);
  etcd.Stop(0);
  // Waits until the follower has noticed the loss, so that the changes below fall into its pause.
  ASSERT_TRUE(out_.WaitFor("WARN: etcd unreachable (", 1, 10s)) << out_.Text();
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  etcd.Start(0);
  etcd.Put(key("10.0.0.3"));
  etcd.Delete(key("10.0.0.1"));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
  const std::string out = out_.Text();
  EXPECT_EQ(Count(out, "WARN: etcd watch broken ("), 1) << out;
  // The text stops at the dot because the digits after it may vary.
  EXPECT_NE(out.find("the sets stay as they are; trying again in 4."), std::string::npos) << out;
  // The one whole read is that of the start; a second would mean the watch didn't resume.
  EXPECT_EQ(LinesStarting(metricsText(), "agent_etcd_resyncs_total"),
            (std::set<std::string>{"agent_etcd_resyncs_total 1"}));
}

TEST_F(Following, ACompactedRevisionIsReadWholeAgain) {
  REQUIRE_PRIVATE_NETNS();
  open();
  EtcdCluster etcd;
  etcd.Put(key("10.0.0.1"));
  follow(etcd, {}, {4s, 4s});
  caughtUp(etcd);
  etcd.Stop(0);
  ASSERT_TRUE(out_.WaitFor("WARN: etcd unreachable (", 1, 10s)) << out_.Text();
  etcd.Start(0);
  etcd.Put(key("10.0.0.2"));
  etcd.Delete(key("10.0.0.1"));
  etcd.CompactAll();
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.2"}));
  const std::string out = out_.Text();
  EXPECT_EQ(Count(out, "has been compacted; reading the prefix whole again\n"), 1) << out;
  // Two whole reads: the one at the start and the one after the compaction.
  EXPECT_EQ(LinesStarting(metricsText(), "agent_etcd_resyncs_total"),
            (std::set<std::string>{"agent_etcd_resyncs_total 2"}));
}

TEST_F(Following, UnreachableAtStartTheSetsStayUntilEtcdAnswers) {
  REQUIRE_PRIVATE_NETNS();
  open();
  ASSERT_TRUE(sets_->Add(*parseAllowedIp("10.9.9.9", false)));
  // Built by hand rather than with follow, which needs a cluster to take the endpoints from; none
  // runs yet.
  follower_ = std::make_unique<etcd::Follower>(
      *sets_,
      etcd::Client({.endpoints = {"http://127.0.0.1:23790", "http://127.0.0.1:1"}, .prefix = kPrefix}),
      etcd::Backoff{100ms, 200ms});
  follower_->Start();
  // Three warnings show that the follower keeps trying and that repeated failures leave the sets
  // alone.
  ASSERT_TRUE(out_.WaitFor("WARN: etcd unreachable (", 3));
  EXPECT_EQ(members(), (std::set<std::string>{"10.9.9.9"}));
  // Both endpoints were tried, each round.
  EXPECT_NE(out_.Text().find("http://127.0.0.1:1: "), std::string::npos) << out_.Text();
  EXPECT_NE(out_.Text().find("http://127.0.0.1:23790: "), std::string::npos) << out_.Text();
  EtcdCluster etcd;
  etcd.Put(key("10.0.0.1"));
  caughtUp(etcd);
  // The first read that succeeds replaces the old member, which had to stay until then.
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1"}));
}

TEST_F(Following, TheMemberTalkedToIsKilledTheFollowerMovesToAnother) {
  REQUIRE_PRIVATE_NETNS();
  open();
  // Three members, because the two left after a kill are still a majority and can accept writes.
  EtcdCluster etcd(3);
  etcd.Put(key("10.0.0.1"));
  follow(etcd);
  caughtUp(etcd);
  // The member the follower took (at random), as its first line names it.
  int taken = -1;
  for (int i = 0; i < 3; ++i)
    if (out_.Text().find("(" + etcd.Endpoint(i) + ", start)") != std::string::npos) taken = i;
  ASSERT_NE(taken, -1) << out_.Text();
  etcd.Kill(taken);
  // A write fails while the two left elect a leader, if the dead one was it.
  EXPECT_TRUE(Eventually(
      [&] { return etcd.Ctl("put -- " + key("10.0.0.2") + " x", "", true).starts_with("OK"); }, 30s));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_TRUE(Eventually([&] { return follower_->Connected(); }));
  // Exactly one break: the follower loses its watch once, then stays with the member it moved to.
  EXPECT_EQ(Count(out_.Text(), "WARN: etcd watch broken ("), 1) << out_.Text();
}

TEST_F(Following, OverTlsWithAClientCertificate) {
  REQUIRE_PRIVATE_NETNS();
  open();
  TestPki pki;
  EtcdCluster etcd(1, {&pki, true});
  etcd.Put(key("10.0.0.1"));
  const auto client = pki.Issue("agent");
  follow(etcd, {.caFile = pki.CaFile(), .certFile = client.cert, .keyFile = client.key});
  caughtUp(etcd);
  // Written after the first read, so both the read and the watch are shown to work over TLS.
  etcd.Put(key("10.0.0.2"));
  caughtUp(etcd);
  EXPECT_EQ(members(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(Following, WithoutAClientCertificateTheClusterRefusesAndTheSetsStay) {
  REQUIRE_PRIVATE_NETNS();
  open();
  ASSERT_TRUE(sets_->Add(*parseAllowedIp("10.9.9.9", false)));
  TestPki pki;
  EtcdCluster etcd(1, {&pki, true});
  etcd.Put(key("10.0.0.1"));
  // With the CA file alone the follower can check the server but has no certificate to show for
  // itself.
  follow(etcd, {.caFile = pki.CaFile()});
  ASSERT_TRUE(out_.WaitFor("WARN: etcd unreachable (", 1));
  // A refused first read must not be taken for an empty prefix, which would remove this member.
  EXPECT_EQ(members(), (std::set<std::string>{"10.9.9.9"}));
}

// The role the operations guide gives agents: it reads the prefix and can't
// write it.
TEST_F(Following, AReadOnlyUserFollowsAndCannotWrite) {
  REQUIRE_PRIVATE_NETNS();
  open();
  EtcdCluster etcd;
  etcd.Put(key("10.0.0.1"));
  etcd.Ctl("user add root --new-user-password=rootpw");
  etcd.Ctl("role add agent-reader");
  etcd.Ctl(std::string("role grant-permission agent-reader --prefix=true read ") + kPrefix);
  etcd.Ctl("user add agent --new-user-password=agentpw");
  etcd.Ctl("user grant-role agent agent-reader");
  // Comes last, because etcd won't turn authentication on without a root user. From here on each
  // command names its user.
  etcd.Ctl("auth enable");
  follow(etcd, {.user = "agent", .password = "agentpw"});
  // Waits for the watch before the next put, so that the put shows that read permission is enough
  // to follow changes.
  EXPECT_TRUE(Eventually([&] { return follower_->Connected(); }));
  etcd.Ctl("put -- " + key("10.0.0.2") + " x", "", false, "--user=root:rootpw");
  EXPECT_TRUE(Eventually([&] { return members() == std::set<std::string>{"10.0.0.1", "10.0.0.2"}; }));
  // The same user that follows is refused a write, so the follower can't be relying on wider
  // rights.
  const std::string refused = etcd.Ctl("put -- " + key("10.0.0.3") + " x", "", true, "--user=agent:agentpw");
  EXPECT_NE(refused.find("permission denied"), std::string::npos) << refused;
  EXPECT_EQ(out_.Text().find("agentpw"), std::string::npos) << "the password was shown";
}

}  // namespace
