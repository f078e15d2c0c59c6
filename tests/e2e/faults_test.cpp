// The API on the real binary with a fake ipset tool: every failed command
// is a 500 with a fault report, and a PATCH cleans up on every way out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

class FakeTool : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETNS(); }
  // The agent with the fake's settings and variables of its own.
  void start(Env fake, Env env = {}) {
    log_ = "/tmp/agent-fake-log-" + std::to_string(::getpid()) + "-" + UniqueSetName("");
    std::remove(log_.c_str());
    fake["FAKE_IPSET_LOG"] = log_;
    env["PATH"] = FakeIpsetDir(fake) + ":/usr/bin:/bin";
    agent_ = std::make_unique<Agent>(env);
    agent_->WaitReady();
  }
  // The tool's runs since the last call, one per entry, arguments joined by blanks.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < seen_) continue;
      for (char& c : line)
        if (c == '\t') c = ' ';
      out.push_back(line);
    }
    seen_ = index;
    return out;
  }
  void TearDown() override { std::remove(log_.c_str()); }

  std::unique_ptr<Agent> agent_;
  std::string log_;
  std::size_t seen_ = 0;
};

TEST_F(FakeTool, FailedListIsA500WithAFaultReport) {
  start({{"FAKE_IPSET_FAIL_ON", "list"}});
  auto r = agent_->Get("/allowed-ip/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(agent_->Process().WaitForStderr("exit status 1\n", 5s)) << agent_->Process().Stderr();
  EXPECT_NE(agent_->Process().Stderr().find("X-Api-Key: *\r\n"), std::string::npos);
  // The process goes on serving.
  EXPECT_EQ(agent_->Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);
}

TEST_F(FakeTool, TestThatFailsIsAnOrdinaryFalse) {
  start({{"FAKE_IPSET_FAIL_ON", "test"}});
  auto r = agent_->Get("/allowed-ip/10.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "false");
}

// With IPv6 on, a replace swaps the IPv4 set, then the IPv6 set; when the
// second swap fails, the first is swapped back before the 500, so that the
// allow-list is never half replaced.
TEST_F(FakeTool, AFailedSecondSwapSwapsTheFirstBack) {
  const std::string name = UniqueSetName("e2e");
  start({{"FAKE_IPSET_FAIL_MATCHING", "swap * " + name + "6"}}, {{"IPV6", "1"}, {"IPSET_NAME", name}});
  EXPECT_EQ(runs(), (std::vector<std::string>{"create " + name + " hash:ip -exist",
                                              "create " + name + "6 hash:ip family inet6 -exist",
                                              "list " + name + "6 -terse"}));
  auto r = agent_->Send("PATCH", "/allowed-ip/", "10.0.0.1\n2001:db8::1");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(agent_->Process().WaitForStderr("exit status 1\n", 5s)) << agent_->Process().Stderr();
  const auto replace = runs();
  ASSERT_EQ(replace.size(), 9u) << ::testing::PrintToString(replace);
  const std::string four = replace[0].substr(7, 16), six = replace[1].substr(7, 16);
  EXPECT_EQ(replace, (std::vector<std::string>{
                         "create " + four + " hash:ip -exist",
                         "create " + six + " hash:ip family inet6 -exist",
                         "add " + four + " 10.0.0.1 -exist",
                         "add " + six + " 2001:db8::1 -exist",
                         "swap " + four + " " + name,
                         "swap " + six + " " + name + "6",
                         "swap " + four + " " + name,
                         "destroy " + four,
                         "destroy " + six,
                     }));
}

TEST_F(FakeTool, FailedAddOrRemoveIsA500) {
  start({{"FAKE_IPSET_FAIL_ON", "add,del"}});
  EXPECT_EQ(agent_->Send("POST", "/allowed-ip/", "10.0.0.1").status, 500);
  EXPECT_EQ(agent_->Send("DELETE", "/allowed-ip/10.0.0.1").status, 500);
}

// A tool that hands its outputs to /dev/null and hangs is still cut off at
// the binary's limit of 10 s: the check answers 500 with the signal in the
// fault report, and the set's next request goes ahead.
TEST_F(FakeTool, AHungToolWithItsOutputsClosedIsKilledAtTheLimit) {
  start({{"FAKE_IPSET_DETACH", "1"},
         {"FAKE_IPSET_HOLD_ON", "test"},
         {"FAKE_IPSET_HOLD_UNTIL", "/nonexistent/never"}});
  const auto started = std::chrono::steady_clock::now();
  auto r = agent_->Get("/allowed-ip/10.0.0.1");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 500);
  // Never before the limit; the fake holds for 60 s.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 40s);
  EXPECT_TRUE(agent_->Process().WaitForStderr("signal: killed\n", 5s)) << agent_->Process().Stderr();
  EXPECT_EQ(agent_->Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);
}

// The exact commands of a PATCH, and the clean-up on every way out.
struct Replace {
  const char* name;
  std::string bulk;  // IPSET_BULK
  std::string failOn;
  std::string body;
  int status;
  std::vector<std::string> commands;  // after "create": with T for the temporary set
  bool ignoredReport;
};
PRINT_TABLE_ROW_AS(Replace, name)

// Replaces the words T and P with the temporary and the production set's names.
std::string substitute(const std::string& command, const std::string& temporary,
                       const std::string& production) {
  std::istringstream in(command);
  std::string out;
  for (std::string word; in >> word;) {
    if (word == "T") word = temporary;
    if (word == "P") word = production;
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

class FakeToolReplace : public FakeTool, public ::testing::WithParamInterface<Replace> {};

TEST_P(FakeToolReplace, RunsTheDesignedCommands) {
  const auto& p = GetParam();
  start({{"FAKE_IPSET_FAIL_ON", p.failOn}}, {{"IPSET_BULK", p.bulk}});
  runs();  // the production set's create
  auto r = agent_->Send("PATCH", "/allowed-ip/", p.body);
  EXPECT_EQ(r.status, p.status);
  auto commands = runs();
  ASSERT_FALSE(commands.empty());
  // The temporary set's random name, taken from its create.
  std::istringstream first(commands[0]);
  std::string verb, temporary;
  first >> verb >> temporary;
  EXPECT_EQ(verb, "create");
  EXPECT_EQ(temporary.size(), 16u);
  std::vector<std::string> expected{"create T hash:ip -exist"};
  expected.insert(expected.end(), p.commands.begin(), p.commands.end());
  for (auto& e : expected) e = substitute(e, temporary, agent_->SetName());
  EXPECT_EQ(commands, expected);
  agent_->Process().Drain(200ms);
  EXPECT_EQ(agent_->Process().Stderr().find("IGNORED ERROR: exit status 1") != std::string::npos,
            p.ignoredReport)
      << agent_->Process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakeToolReplace,
    ::testing::Values(
        Replace{"Success",
                "0",
                "",
                "10.0.0.1\n10.0.0.2",
                204,
                {"add T 10.0.0.1 -exist", "add T 10.0.0.2 -exist", "swap T P", "destroy T"},
                false},
        Replace{"BadLine", "0", "", "10.0.0.1\nbad", 400, {"destroy T"}, false},
        Replace{
            "AddFails", "0", "add", "10.0.0.1\n10.0.0.2", 500, {"add T 10.0.0.1 -exist", "destroy T"}, false},
        Replace{"SwapFails",
                "0",
                "swap",
                "10.0.0.1",
                500,
                {"add T 10.0.0.1 -exist", "swap T P", "destroy T"},
                false},
        Replace{"DestroyFails",
                "0",
                "destroy",
                "10.0.0.1",
                204,
                {"add T 10.0.0.1 -exist", "swap T P", "destroy T"},
                true},
        // The bulk mode: one restore run, whatever the number of lines.
        Replace{"BulkSuccess",
                "1",
                "",
                "10.0.0.1\n10.0.0.2\n10.0.0.3",
                204,
                {"restore -exist", "swap T P", "destroy T"},
                false},
        Replace{"BulkBadLine", "1", "", "10.0.0.1\n10.0.0.2 ", 400, {"destroy T"}, false},
        Replace{"BulkRestoreFails", "1", "restore", "10.0.0.1", 500, {"restore -exist", "destroy T"}, false},
        Replace{"BulkDestroyFails",
                "1",
                "destroy",
                "10.0.0.1",
                204,
                {"restore -exist", "swap T P", "destroy T"},
                true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
