// PATCH /allowed-ip/ on the real tool, in both fill modes (one add run per
// line, or one restore run): the set is replaced whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

// Each test runs once per value of IPSET_BULK against a fresh agent in a private network
// namespace. It sends requests, then compares the set's members, not just the HTTP answer, with
// what they should be. A test that needs other settings calls start again, which swaps the agent
// that SetUp made.
class Replace : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    start({});
  }
  // The map is taken by value so that the fill mode can be written into it. An IPSET_BULK given by
  // the caller is overwritten.
  void start(Env env) {
    env["IPSET_BULK"] = GetParam();
    // The old agent must end before the next is built. In a plain assignment the new process would
    // start while the old one still held the listening port.
    agent_.reset();
    agent_ = std::make_unique<Agent>(env);
    agent_->WaitReady();
  }
  std::vector<std::string> members() { return SetMembers(agent_->SetName()); }
  // No test here sets IPSET_NAME6, so the IPv6 set is looked up under the IPv4 set's name plus a
  // 6.
  std::vector<std::string> members6() { return SetMembers(agent_->SetName() + "6"); }
  void expectNoTemporarySet() { EXPECT_EQ(TemporarySets(), std::vector<std::string>{}); }

  std::unique_ptr<Agent> agent_;
};

TEST_P(Replace, RepeatedLinesGiveEachAddressOnce) {
  // This member is not in the PATCH body, so its absence below shows that the list is replaced and
  // not added to.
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
  // A final line feed, a blank line and an empty body each count as one empty line, hence the two
  // blanks after "bad ip". A carriage return stays part of its line and is logged as a visible \r.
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
  // No row has this address as a line, so even a partly applied body would show in the members.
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

// With IPv6 on, each family's lines replace that family's set; a family
// without lines is emptied, and every rule holds for the whole body.
TEST_P(Replace, MixedLinesReplaceBothSets) {
  start({{"IPV6", "1"}});
  agent_->Send("POST", "/allowed-ip/", "10.0.0.99");
  agent_->Send("POST", "/allowed-ip/", "2001:db8::99");
  // Five lines hold four addresses: the second and fourth are two spellings of 2001:db8::1, which
  // must end up in the set once, in its short form.
  auto r = agent_->Send("PATCH", "/allowed-ip/",
                        "10.0.0.1\n2001:DB8::1\n10.0.0.2\n2001:db8:0:0:0:0:0:1\n2001:db8::2");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(members(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(members6(), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
  const auto list = agent_->Get("/allowed-ip/").body;
  EXPECT_EQ(AddressesOf(list), (std::set<std::string>{"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"}));
  // The last IPv4 entry must come before the first IPv6 one.
  EXPECT_LT(list.rfind("\"10."), list.find("\"2001:")) << "IPv4 first: " << list;
  expectNoTemporarySet();

  // Each pair is a body and the line that must be reported: an address with a zone, an IPv4-mapped
  // one, a prefix and an empty last line. Good lines stand beside them, so a partial replace would
  // change a set.
  const std::pair<std::string, std::string> bad[] = {
      {"2001:db8::5\nfe80::1%eth0", "fe80::1%eth0"},
      {"10.0.0.5\n::ffff:10.0.0.5", "::ffff:10.0.0.5"},
      {"2001:db8::5\n2001:db8::/64\n10.0.0.5", "2001:db8::/64"},
      {"2001:db8::5\n", ""},
  };
  for (const auto& [body, line] : bad) {
    const std::size_t before = agent_->Process().Stdout().size();
    EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", body).status, 400) << body;
    EXPECT_TRUE(agent_->Process().WaitForStdout(
        "WARN: bad ip " + line + " in PATCH /allowed-ip from 127.0.0.1\n", 5s, before))
        << body;
    EXPECT_EQ(members(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(members6(), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
    expectNoTemporarySet();
  }

  // A body without IPv6 lines empties the IPv6 set; it doesn't leave it as it was.
  EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", "10.0.0.3").status, 204);
  EXPECT_EQ(members(), std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(members6(), std::vector<std::string>{});
  expectNoTemporarySet();
}

// The capacity holds per set, counted by the text the tool gets.
TEST_P(Replace, EachFamilyHasTheCapacity) {
  start({{"IPV6", "1"}, {"IPSET_MAXELEM", "2"}});
  // Three IPv6 lines fit a capacity of 2 because two of them are the same address in different
  // case.
  EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", "10.0.0.1\n10.0.0.2\n2001:db8::1\n2001:DB8::1\n2001:db8::2")
                .status,
            204);
  EXPECT_EQ(members6(), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
  // The warning counts 3, not all 4 lines, since only the IPv6 set overflows. The single IPv4
  // address would fit, yet its set must stay unchanged too.
  EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", "10.0.0.1\n2001:db8::1\n2001:db8::2\n2001:db8::3").status,
            507);
  EXPECT_TRUE(agent_->Process().WaitForStdout(
      "WARN: 3 addresses in PATCH /allowed-ip from 127.0.0.1 exceed the set's capacity of 2\n", 5s));
  EXPECT_EQ(members(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(members6(), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
  expectNoTemporarySet();
}

// Lists that run while replaces alternate between two allow-lists see one
// of them whole, IPv4 first: never one family old and the other new.
TEST_P(Replace, AConcurrentListNeverSeesAMixedState) {
  start({{"IPV6", "1"}});
  // The two lists share no address, so a mixture of them can equal neither setA nor setB.
  std::vector<std::string> a = AddressRange("10.1.0.", 20), b = AddressRange("10.2.0.", 20);
  for (const auto& six : AddressRange("2001:db8::a:", 20)) a.push_back(six);
  for (const auto& six : AddressRange("2001:db8::b:", 20)) b.push_back(six);
  const std::set<std::string> setA(a.begin(), a.end()), setB(b.begin(), b.end());
  // The first list is in place before the thread starts; otherwise an early GET could see the
  // empty set and fail.
  ASSERT_EQ(agent_->Send("PATCH", "/allowed-ip/", JoinLines(a)).status, 204);

  std::atomic<bool> done{false};
  std::thread replacer([&] {
    // Round 0 sends b, as a is already in the set, so every round changes all the members.
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(agent_->Send("PATCH", "/allowed-ip/", JoinLines(i % 2 ? a : b)).status, 204);
    done = true;
  });
  int lists = 0;
  while (!done) {
    const auto body = agent_->Get("/allowed-ip/").body;
    const auto seen = AddressesOf(body);
    EXPECT_TRUE(seen == setA || seen == setB) << body;
    EXPECT_LT(body.rfind("\"10."), body.find("\"2001:")) << body;
    ++lists;
    agent_->Process().Drain(5ms);  // the access log, which would fill the pipe
  }
  // The thread uses agent_ and the local lists, so it must end before the test body does.
  replacer.join();
  // Guards against an empty pass: the loop must have read the list more often than the 20
  // replaces.
  EXPECT_GT(lists, 20);
}

INSTANTIATE_TEST_SUITE_P(Modes, Replace, ::testing::Values("0", "1"), [](const auto& row) {
  return row.param == "1" ? std::string("Bulk") : std::string("PerLine");
});

}  // namespace
