// PATCH /allowed-ip/ on the real tool, in both fill modes (one add run per
// line, or one restore run): the set is replaced whole or not at all.
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

class Replace : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    agent_ = std::make_unique<Agent>(std::map<std::string, std::string>{{"IPSET_BULK", GetParam()}});
    agent_->WaitReady();
  }
  std::vector<std::string> members() { return SetMembers(agent_->SetName()); }
  void expectNoTemporarySet() { EXPECT_EQ(TemporarySets(), std::vector<std::string>{}); }

  std::unique_ptr<Agent> agent_;
};

TEST_P(Replace, RepeatedLinesGiveEachAddressOnce) {
  agent_->Send("POST", "/allowed-ip/", "10.0.0.99");
  auto r = agent_->Send("PATCH", "/allowed-ip/", "10.0.0.1\n10.0.0.2\n10.0.0.1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(members(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  expectNoTemporarySet();
}

TEST_P(Replace, ManyLines) {
  std::string body;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string ip = "10.5." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    body += (body.empty() ? "" : "\n") + ip;
    expected.push_back(ip);
  }
  EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", body).status, 204);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members(), expected);
  expectNoTemporarySet();
}

TEST_P(Replace, ABadLineChangesNothing) {
  struct Case {
    std::string body;
    std::string warning;
  };
  const Case cases[] = {
      {"10.0.0.2\n", "WARN: bad ip  in PATCH /allowed-ip from 127.0.0.1\n"},
      {"10.0.0.2\n\n10.0.0.3", "WARN: bad ip  in PATCH /allowed-ip from 127.0.0.1\n"},
      {"", "WARN: bad ip  in PATCH /allowed-ip from 127.0.0.1\n"},
      {"10.0.0.2\r\n10.0.0.3", "WARN: bad ip 10.0.0.2\\r in PATCH /allowed-ip from 127.0.0.1\n"},
      {"10.0.0.2\n10.0.0.3\n10.0.0.300\n10.0.0.4",
       "WARN: bad ip 10.0.0.300 in PATCH /allowed-ip from 127.0.0.1\n"},
      {"10.0.0.2\n10.0.0.3 add x 1.2.3.4",
       "WARN: bad ip 10.0.0.3 add x 1.2.3.4 in PATCH /allowed-ip from 127.0.0.1\n"},
  };
  ASSERT_EQ(agent_->Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);
  for (const auto& c : cases) {
    // Several rows expect the same line: only this request's output counts.
    const std::size_t before = agent_->Process().Stdout().size();
    auto r = agent_->Send("PATCH", "/allowed-ip/", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(agent_->Process().WaitForStdout(c.warning, 5s, before)) << c.warning;
    EXPECT_EQ(members(), std::vector<std::string>{"10.0.0.1"}) << c.body;
    expectNoTemporarySet();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Replace, ::testing::Values("0", "1"), [](const auto& row) {
  return row.param == "1" ? std::string("Bulk") : std::string("PerLine");
});

}  // namespace
