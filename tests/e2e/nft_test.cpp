// SET_BACKEND=nft on the real binary: adoption and refusal of existing sets,
// a replace that fails as a whole, and sets removed from outside (a firewall
// reload) made again from the snapshot.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The agent on the nft backend, in a table of its own for each test.
Env nftEnv(const std::string& table, Env more = {}) {
  more["SET_BACKEND"] = "nft";
  more["NFT_TABLE"] = table;
  return more;
}

TEST(Nft, AdoptsAnExistingTableAndSetWithTheirMembersAndRules) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = UniqueSetName("adopt");
  const std::string set = UniqueSetName("s");
  Sh("nft add table inet " + table + " && nft add set inet " + table + " " + set +
     " '{ type ipv4_addr; }' && nft add element inet " + table + " " + set +
     " '{ 10.1.0.1, 10.1.0.2 }' && nft add chain inet " + table +
     " input '{ type filter hook input priority 0; }' && nft add rule inet " + table + " input ip saddr @" +
     set + " accept");
  const std::string rulesBefore = Sh("nft list chain inet " + table + " input");
  Agent agent(nftEnv(table, {{"IPSET_NAME", set}}));
  agent.WaitReady();
  EXPECT_EQ(agent.Get("/allowed-ip/").body, R"({"addresses":["10.1.0.1","10.1.0.2"]})");
  EXPECT_EQ(agent.Send("POST", "/allowed-ip/", "10.1.0.3").status, 204);
  EXPECT_EQ(NftSetMembers(table, set), (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
  EXPECT_EQ(Sh("nft list chain inet " + table + " input"), rulesBefore);
}

// A set of the name that isn't the agent's kind is the fatal stop, and is
// left as it was.
struct Foreign {
  const char* name;
  std::string declaration;  // of the set named IPSET_NAME
  Env env;
  std::string error;  // what standard error holds
};
PRINT_TABLE_ROW_AS(Foreign, name)

class NftForeignSet : public ::testing::TestWithParam<Foreign> {};

TEST_P(NftForeignSet, StopsWithStatus2AndLeavesTheSet) {
  REQUIRE_PRIVATE_NETNS();
  const auto& p = GetParam();
  const std::string table = UniqueSetName("foreign");
  const std::string set = UniqueSetName("s");
  Sh("nft add table inet " + table + " && nft add set inet " + table + " " + set + " '" + p.declaration +
     "'");
  const std::string before = Sh("nft list set inet " + table + " " + set);
  Env env = nftEnv(table, p.env);
  env["IPSET_NAME"] = set;
  Agent agent(env);
  const auto status = agent.Process().Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(agent.Process().Stderr().rfind(
                "ERROR: nft set inet " + table + " " + set + " exists but is not the agent's kind: ", 0),
            0u)
      << agent.Process().Stderr();
  EXPECT_NE(agent.Process().Stderr().find(p.error), std::string::npos) << agent.Process().Stderr();
  EXPECT_EQ(agent.Process().Stdout(), "");
  EXPECT_EQ(Sh("nft list set inet " + table + " " + set), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NftForeignSet,
    ::testing::Values(Foreign{"Ipv6Type", "{ type ipv6_addr; }", {}, "type ipv6_addr"},
                      Foreign{"Interval", "{ type ipv4_addr; flags interval; }", {}, "flags interval"},
                      Foreign{
                          "OtherSize", "{ type ipv4_addr; size 10; }", {{"IPSET_MAXELEM", "20"}}, "size 10"}),
    [](const auto& row) { return std::string(row.param.name); });

// One transaction for both families: when the IPv6 set refuses its part, the
// IPv4 set keeps what it held.
TEST(Nft, AReplaceThatFailsInPartChangesNoSet) {
  REQUIRE_PRIVATE_NETNS();
  const std::string table = UniqueSetName("tx");
  Agent agent(nftEnv(table, {{"IPV6", "1"}}));
  agent.WaitReady();
  const std::string set = agent.SetName();
  ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", "10.2.0.1\n2001:db8::1").status, 204);
  // Someone puts a set of another type in the IPv6 set's place.
  Sh("nft delete set inet " + table + " " + set + "6 && nft add set inet " + table + " " + set +
     "6 '{ type ipv4_addr; }'");
  EXPECT_EQ(agent.Send("PATCH", "/allowed-ip/", "10.2.0.2\n10.2.0.3\n2001:db8::2").status, 500);
  EXPECT_EQ(NftSetMembers(table, set), std::vector<std::string>{"10.2.0.1"});
  EXPECT_EQ(NftSetMembers(table, set + "6"), std::vector<std::string>{});
}

// A firewall reload takes the sets away (or declares them again, empty):
// the next operation that fails, or the watch within 5 s, makes them again
// from the snapshot, says so and asks for a sync.
struct Loss {
  const char* name;
  std::string command;  // run with TABLE and SET replaced
  bool byRequest;       // a request notices it; otherwise the watch must
};
PRINT_TABLE_ROW_AS(Loss, name)

class NftLostSet : public ::testing::TestWithParam<Loss> {};

TEST_P(NftLostSet, IsMadeAgainFromTheSnapshotAndASyncAskedFor) {
  REQUIRE_PRIVATE_NETNS();
  const auto& p = GetParam();
  // Declared before the agent, so removed once it has stopped writing there.
  const TempDir scratch("agent-nft-");
  const fs::path& dir = scratch.Path();
  const std::string table = UniqueSetName("lost");
  Agent agent(nftEnv(table, {{"STATE_DIRECTORY", dir.string()}}));
  agent.WaitReady();
  const std::string set = agent.SetName();
  ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", "10.3.0.1\n10.3.0.2").status, 204);
  const fs::path file = dir / (set + ".nft");
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && readText(file).find("10.3.0.2") == std::string::npos)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(readText(file).find("{ 10.3.0.1, 10.3.0.2 }"), std::string::npos) << readText(file);

  std::string command = p.command;
  for (std::size_t at; (at = command.find("TABLE")) != std::string::npos;) command.replace(at, 5, table);
  for (std::size_t at; (at = command.find("SET")) != std::string::npos;) command.replace(at, 3, set);
  Sh(command);
  const std::string warn = "WARN: nft set inet " + table + " " + set +
                           " was removed from outside; made again, 2 members restored from " + file.string() +
                           "; sync requested\n";
  if (p.byRequest) {
    EXPECT_EQ(agent.Send("POST", "/allowed-ip/", "10.3.0.3").status, 204);
    EXPECT_TRUE(agent.Process().WaitForStdout(warn, 2s)) << agent.Process().Stdout();
    EXPECT_EQ(NftSetMembers(table, set), (std::vector<std::string>{"10.3.0.1", "10.3.0.2", "10.3.0.3"}));
  } else {
    ASSERT_TRUE(agent.Process().WaitForStdout(warn, 8s)) << agent.Process().Stdout();
    EXPECT_EQ(NftSetMembers(table, set), (std::vector<std::string>{"10.3.0.1", "10.3.0.2"}));
  }
  // The sync request of the start, then the one after the loss.
  EXPECT_TRUE(
      agent.Process().WaitForStderr("WARN: WEB_HOST='' not sending sync request\n"
                                    "WARN: WEB_HOST='' not sending sync request\n",
                                    3s))
      << agent.Process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Table, NftLostSet,
    ::testing::Values(Loss{"TableDeletedNextRequest", "nft delete table inet TABLE", true},
                      Loss{"SetDeletedNextRequest", "nft delete set inet TABLE SET", true},
                      Loss{"TableDeletedWatch", "nft delete table inet TABLE", false},
                      Loss{"DeclaredAgainEmptyWatch",
                           "nft delete table inet TABLE && nft add table inet TABLE && "
                           "nft add set inet TABLE SET '{ type ipv4_addr; }'",
                           false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
