// The real binary following a real etcd: what it missed while it was down
// is read whole when it starts again.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "support/etcd.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

TEST(AgentFollowingEtcd, KilledThenAThousandChangesThenStartedTheSetsEqualThePrefix) {
  REQUIRE_PRIVATE_NETNS();
  EtcdCluster etcd;
  const std::string prefix = "/allowlist/web/";
  std::set<std::string> expected;
  std::vector<std::string> ops;
  for (const auto& a : AddressRange("10.1.0.", 200)) {
    ops.push_back("put " + prefix + a + " x");
    expected.insert(a);
  }
  // Two transactions of 100, because etcd by default takes at most 128 operations in one.
  etcd.Txn({ops.begin(), ops.begin() + 100});
  etcd.Txn({ops.begin() + 100, ops.end()});
  const Env env{{"SET_BACKEND", "nft"},
                {"ETCD_ENDPOINTS", etcd.Endpoints()},
                {"ETCD_PREFIX", prefix},
                {"METRICS_LISTEN", "127.0.0.1:9496"}};
  {
    Agent agent(env);
    agent.WaitReady();
    ASSERT_TRUE(agent.Process().WaitForStdout("etcd: the sets hold the 200 members under", 10s))
        << agent.Process().Stdout();
    // SIGKILL can't be caught, so the agent gets no chance to tidy up: the set must still hold its
    // 200 members afterwards, and the changes below happen with no agent watching.
    agent.Process().Kill(SIGKILL);
    ASSERT_EQ(agent.Process().Wait(10s), 128 + SIGKILL);
    const std::string set = agent.SetName();
    EXPECT_EQ(NftSetMembers("allowlist_agent", set).size(), 200u);

    // 1,000 changes in ten transactions: the first 100 keys deleted, then
    // 900 new ones.
    std::vector<std::vector<std::string>> batches(10);
    for (int i = 0; i < 100; ++i) {
      const std::string a = "10.1.0." + std::to_string(i + 1);
      batches[0].push_back("del " + prefix + a);
      expected.erase(a);
    }
    int n = 0;
    for (std::size_t b = 1; b < batches.size(); ++b)
      for (int i = 0; i < 100; ++i, ++n) {
        const std::string a = "10.2." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        batches[b].push_back("put " + prefix + a + " x");
        expected.insert(a);
      }
    for (const auto& batch : batches) etcd.Txn(batch);

    Env restart = env;
    restart["IPSET_NAME"] = set;  // the same set, as a restart finds it
    Agent again(restart);
    again.WaitReady();
    // 200 members less 100 deleted plus 900 new make 1000. The set still held the 100 deleted ones
    // when this agent started, so comparing with expected below also shows that they were removed.
    ASSERT_TRUE(again.Process().WaitForStdout("etcd: the sets hold the 1000 members under", 10s))
        << again.Process().Stdout();
    const auto members = NftSetMembers("allowlist_agent", set);
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), expected);
    std::string scrape;
    // The watch may connect a little after the sets are filled, so the scrape is repeated, with
    // pauses of 20 ms, up to 100 times.
    for (int i = 0; i < 100 && scrape.find("agent_etcd_watch_connected 1\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      scrape = Http(9496, "GET", "/metrics").body;
    }
    EXPECT_NE(scrape.find("agent_etcd_watch_connected 1\n"), std::string::npos) << scrape;
    // The new process counts from zero: its one whole read brought in all the changes.
    EXPECT_NE(scrape.find("agent_etcd_resyncs_total 1\n"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("agent_etcd_revision " + std::to_string(etcd.Revision()) + "\n"), std::string::npos)
        << scrape;
  }
}

}  // namespace
