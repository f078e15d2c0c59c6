// A replace as large as the set, on the real binary and kernel, on both
// backends: a million lines pass the body limit that IPSET_MAXELEM raises,
// and still change nothing unless every line is good and the set holds them.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

constexpr int kMillion = 1'000'000;

struct Backend {
  const char* name;
  bool nft;
};
PRINT_TABLE_ROW_AS(Backend, name)

class Scale : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    Env env{{"IPSET_MAXELEM", std::to_string(kMillion)}, {"IPSET_BULK", "1"}};
    if (GetParam().nft) {
      table_ = UniqueSetName("sc");
      env["SET_BACKEND"] = "nft";
      env["NFT_TABLE"] = table_;
    }
    agent_ = std::make_unique<Agent>(env);
    agent_->WaitReady();
  }
  void TearDown() override {
    agent_.reset();
    if (!table_.empty()) Sh("nft delete table inet " + table_ + " 2>/dev/null", true);
  }

  std::vector<std::string> members() {
    return GetParam().nft ? NftSetMembers(table_, agent_->SetName()) : SetMembers(agent_->SetName());
  }

  // n distinct IPv4 addresses, one a line, from 10.0.0.1 on; then last.
  static std::string lines(int n, const std::string& last = "") {
    std::string body;
    body.reserve(static_cast<std::size_t>(n) * 14 + last.size());
    for (int i = 1; i <= n; ++i)
      fmt::format_to(std::back_inserter(body), "{}10.{}.{}.{}", i == 1 ? "" : "\n", i >> 16, (i >> 8) & 255,
                     i & 255);
    if (!last.empty()) body.append("\n").append(last);
    return body;
  }

  void expectUnchanged() {
    EXPECT_EQ(members(), std::vector<std::string>{"10.9.9.9"});
    if (!GetParam().nft) {
      EXPECT_EQ(TemporarySets(), std::vector<std::string>{});
    }
  }

  std::string table_;
  std::unique_ptr<Agent> agent_;
};

// Far over the 8 MiB of other requests, and every line read: the bad one
// is the last, and nothing changes.
TEST_P(Scale, AMillionLinesWhoseLastIsBadChangeNothing) {
  ASSERT_EQ(agent_->Send("POST", "/allowed-ip/", "10.9.9.9").status, 204);
  const std::string body = lines(kMillion - 1, "10.0.0.300");
  ASSERT_GT(body.size(), 8u << 20);
  const auto reply = agent_->Send("PATCH", "/allowed-ip/", body);
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(agent_->Process().WaitForStdout("WARN: bad ip 10.0.0.300 in PATCH /allowed-ip from 127.0.0.1\n", 5s));
  expectUnchanged();
}

// One address more than the set holds: 507 before the set is touched (no
// temporary set made).
TEST_P(Scale, OneAboveTheCapacityIsRefusedFirst) {
  ASSERT_EQ(agent_->Send("POST", "/allowed-ip/", "10.9.9.9").status, 204);
  EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", lines(kMillion + 1)).status, 507);
  EXPECT_TRUE(agent_->Process().WaitForStdout(
      fmt::format("WARN: {} addresses in PATCH /allowed-ip from 127.0.0.1 exceed the set's capacity of {}\n",
                  kMillion + 1, kMillion),
      5s));
  expectUnchanged();
}

// The raised limit is the PATCH's alone, and it ends: 40 bytes an address.
TEST_P(Scale, TheRaisedLimitHoldsToo) {
  const std::string head = " /allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\nContent-Length: ";
  EXPECT_EQ(RawHttp(agent_->Port(), "PATCH" + head + std::to_string(40 * kMillion + 1) + "\r\n\r\n").status, 413);
  EXPECT_EQ(RawHttp(agent_->Port(), "POST" + head + std::to_string((8 << 20) + 1) + "\r\n\r\n").status, 413);
  EXPECT_TRUE(agent_->Process().WaitForStdout(
      "Error #01: http: request body too large: the limit is 40000000 bytes\n", 5s));
}

INSTANTIATE_TEST_SUITE_P(Backends, Scale, ::testing::Values(Backend{"ipsetBulk", false}, Backend{"nft", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
