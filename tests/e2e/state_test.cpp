// What outlives the host's events: the snapshot in STATE_DIRECTORY that
// brings the allow-list back after a reboot, and the set's capacity.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t addLines(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("\nadd ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// n distinct addresses from 10.64.0.0 on.
std::vector<std::string> manyAddresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back("10." + std::to_string(64 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
                  std::to_string(i & 255));
  return out;
}

// A reboot with the web application down: the set is gone from the kernel,
// the one sync request fails, and the snapshot alone brings the list back,
// before the agent announces itself.
TEST(State, AReplacedListSurvivesARebootWithTheWebApplicationDown) {
  REQUIRE_PRIVATE_NETNS();
  const TempDir scratch("agent-state-");
  const fs::path& dir = scratch.Path();
  const std::string name = UniqueSetName("boot");
  const fs::path file = dir / (name + ".save");
  const auto list = AddressRange("10.20.0.", 200);
  {
    Agent before(Env{{"IPSET_NAME", name}, {"STATE_DIRECTORY", dir.string()}});
    before.WaitReady();
    ASSERT_EQ(before.Send("PATCH", "/allowed-ip/", JoinLines(list)).status, 204);
    ASSERT_EQ(before.Send("DELETE", "/allowed-ip/10.20.0.1").status, 204);
    ASSERT_EQ(before.Send("POST", "/allowed-ip/", "10.20.9.9").status, 204);
    // Current within 2 s of the last answer.
    Eventually([&] { return readText(file).find("\nadd " + name + " 10.20.9.9\n") != std::string::npos; },
               2s);
    const std::string saved = readText(file);
    EXPECT_THAT(saved, HasSubstr("\nadd " + name + " 10.20.9.9\n"));
    EXPECT_EQ(saved.find("\nadd " + name + " 10.20.0.1\n"), std::string::npos);
    EXPECT_EQ(addLines(saved), list.size());
  }
  Sh("ipset destroy " + name);

  Agent after(Env{{"IPSET_NAME", name},
                  {"STATE_DIRECTORY", dir.string()},
                  {"WEB_HOST", "http://127.0.0.1:1"},
                  {"IPSET_MAXELEM", "1000"}});
  after.WaitReady();
  EXPECT_EQ(SetMembers(name).size(), list.size());
  EXPECT_EQ(AddressesOf(after.Get("/allowed-ip/").body).count("10.20.9.9"), 1u);
  EXPECT_THAT(Sh("ipset list " + name + " -terse"), HasSubstr("maxelem 1000"));
  EXPECT_TRUE(after.Process().WaitForStderr("IGNORED ERROR: Post \"http://127.0.0.1:1/agent/sync\"", 5s));
  EXPECT_EQ(after.Process().Stderr().find("WARN:"), std::string::npos) << after.Process().Stderr();
}

// With IPv6 on, each set has its snapshot, named after it, and both come
// back after a reboot.
TEST(State, BothFamiliesSurviveAReboot) {
  REQUIRE_PRIVATE_NETNS();
  const TempDir scratch("agent-state-");
  const fs::path& dir = scratch.Path();
  const std::string name = UniqueSetName("boot"), name6 = UniqueSetName("six");
  const Env env{
      {"IPSET_NAME", name}, {"IPSET_NAME6", name6}, {"IPV6", "1"}, {"STATE_DIRECTORY", dir.string()}};
  {
    Agent before(env);
    before.WaitReady();
    ASSERT_EQ(before.Send("PATCH", "/allowed-ip/", "10.20.0.1\n2001:db8::1\n2001:db8::2").status, 204);
    Eventually(
        [&] {
          return addLines(readText(dir / (name + ".save"))) == 1 &&
                 addLines(readText(dir / (name6 + ".save"))) == 2;
        },
        2s);
    EXPECT_THAT(readText(dir / (name6 + ".save")), HasSubstr("create " + name6 + " hash:ip family inet6 "));
  }
  Sh("ipset destroy " + name + " && ipset destroy " + name6);

  Agent after(env);
  after.WaitReady();
  EXPECT_EQ(SetMembers(name), std::vector<std::string>{"10.20.0.1"});
  EXPECT_EQ(SetMembers(name6), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
  EXPECT_THAT(Sh("ipset list " + name6 + " -terse"), HasSubstr("family inet6"));
  EXPECT_EQ(after.Process().Stderr().find("WARN: set"), std::string::npos) << after.Process().Stderr();
}

// A list the set can't hold is refused before any tool run: 507, a WARN line
// with the count and the capacity, the set unchanged, no temporary set.
class Capacity : public ::testing::TestWithParam<std::string> {};

TEST_P(Capacity, AListAboveTheCapacityIsRefusedWhole) {
  REQUIRE_PRIVATE_NETNS();
  struct Case {
    std::string maxelem;  // IPSET_MAXELEM; empty: the tool's defaults
    std::vector<std::string> lines;
    int status;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"3", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1", "10.0.0.3"}, 204, ""},
      {"3", AddressRange("10.0.0.", 4), 507,
       "WARN: 4 addresses in PATCH /allowed-ip from 127.0.0.1 exceed the set's capacity of 3\n"},
      {"", manyAddresses(65'536), 204, ""},
      {"", manyAddresses(65'537), 507,
       "WARN: 65537 addresses in PATCH /allowed-ip from 127.0.0.1 exceed the set's capacity of 65536\n"},
  };
  for (const auto& c : cases) {
    // The designed per-line fill of 65,536 addresses takes minutes: that row
    // is the bulk mode's.
    if (GetParam() == "0" && c.lines.size() > 1000 && c.status == 204) continue;
    SCOPED_TRACE(c.maxelem + " / " + std::to_string(c.lines.size()));
    Agent agent(
        Env{{"IPSET_BULK", GetParam()}, {"IPSET_MAXELEM", c.maxelem.empty() ? Agent::kUnset : c.maxelem}});
    agent.WaitReady();
    ASSERT_EQ(agent.Send("POST", "/allowed-ip/", "10.9.9.9").status, 204);
    const auto reply = agent.Send("PATCH", "/allowed-ip/", JoinLines(c.lines));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    if (c.status == 507) {
      EXPECT_TRUE(agent.Process().WaitForStdout(c.warning, 5s));
      EXPECT_EQ(SetMembers(agent.SetName()), std::vector<std::string>{"10.9.9.9"});
    } else {
      std::set<std::string> distinct(c.lines.begin(), c.lines.end());
      EXPECT_EQ(SetMembers(agent.SetName()).size(), distinct.size());
    }
    EXPECT_EQ(TemporarySets(), std::vector<std::string>{});
    EXPECT_THAT(Sh("ipset list " + agent.SetName() + " -terse"),
                HasSubstr("maxelem " + (c.maxelem.empty() ? std::string("65536") : c.maxelem)));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Capacity, ::testing::Values("0", "1"), [](const auto& row) {
  return row.param == "1" ? std::string("Bulk") : std::string("PerLine");
});

}  // namespace
