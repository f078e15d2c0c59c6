// The API on the real binary against the real ipset tool and real ARP
// entries, inside the test's private network namespace.
#include <gtest/gtest.h>

#include <set>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    agent_ = std::make_unique<Agent>();
    agent_->WaitReady();
  }
  Agent& agent() { return *agent_; }
  std::vector<std::string> members() { return SetMembers(agent_->SetName()); }
  void expectNoTemporarySet() { EXPECT_EQ(TemporarySets(), std::vector<std::string>{}); }

  std::unique_ptr<Agent> agent_;
};

TEST_F(Api, ListOfAnEmptySetIsAnEmptyArray) {
  auto r = agent().Get("/allowed-ip/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"addresses":[]})");
}

TEST_F(Api, AddTestListRemove) {
  EXPECT_EQ(agent().Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);
  auto again = agent().Send("POST", "/allowed-ip/", "10.0.0.1");
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(agent().Send("POST", "/allowed-ip/", "10.0.0.2").status, 204);
  EXPECT_EQ(members(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  auto list = agent().Get("/allowed-ip/");
  EXPECT_TRUE(list.body == R"({"addresses":["10.0.0.1","10.0.0.2"]})" ||
              list.body == R"({"addresses":["10.0.0.2","10.0.0.1"]})")
      << list.body;

  auto member = agent().Get("/allowed-ip/10.0.0.1");
  EXPECT_EQ(member.status, 200);
  EXPECT_EQ(member.body, "true");
  EXPECT_EQ(agent().Get("/allowed-ip/10.0.0.3").body, "false");

  EXPECT_EQ(agent().Send("DELETE", "/allowed-ip/10.0.0.1").status, 204);
  EXPECT_EQ(agent().Send("DELETE", "/allowed-ip/10.0.0.9").status, 204);  // absent: still 204
  EXPECT_EQ(members(), std::vector<std::string>{"10.0.0.2"});
}

struct BadAddress {
  const char* name;
  std::string method;
  std::string target;
  std::string body;
  std::string warning;  // the exact line on standard output
  bool parseErrorLine;  // whether standard error gets a parse-error line
};
PRINT_TABLE_ROW_AS(BadAddress, name)

class ApiBadAddress : public Api, public ::testing::WithParamInterface<BadAddress> {};

TEST_P(ApiBadAddress, Answers400WithTheRoutesWarning) {
  const auto& p = GetParam();
  agent().Send("POST", "/allowed-ip/", "10.0.0.1");
  auto r = agent().Send(p.method, p.target, p.body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  ASSERT_TRUE(agent().Process().WaitForStdout(p.warning, 5s)) << agent().Process().Stdout();
  agent().Process().Drain(100ms);
  EXPECT_EQ(OwnStderr(agent()).find("ParseAddr(") != std::string::npos, p.parseErrorLine)
      << agent().Process().Stderr();
  EXPECT_EQ(members(), std::vector<std::string>{"10.0.0.1"});
  expectNoTemporarySet();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiBadAddress,
    ::testing::Values(
        BadAddress{"TestIpv6", "GET", "/allowed-ip/::1", "",
                   "WARN: bad ip ::1 in GET /allowed-ip/::1 from 127.0.0.1\n", false},
        BadAddress{"TestLeadingZero", "GET", "/allowed-ip/010.0.0.1", "",
                   "WARN: bad ip 010.0.0.1 in GET /allowed-ip/010.0.0.1 from 127.0.0.1\n", true},
        BadAddress{"AddMapped", "POST", "/allowed-ip/", "::ffff:10.0.0.1",
                   "WARN: bad ip ::ffff:10.0.0.1 in POST /allowed-ip from 127.0.0.1\n", false},
        BadAddress{"AddWithLineFeed", "POST", "/allowed-ip/", "10.0.0.2\n",
                   "WARN: bad ip 10.0.0.2\\n in POST /allowed-ip from 127.0.0.1\n", true},
        BadAddress{"AddEmpty", "POST", "/allowed-ip/", "",
                   "WARN: bad ip  in POST /allowed-ip from 127.0.0.1\n", true},
        BadAddress{"AddTerminalEscape", "POST", "/allowed-ip/", "\x1b[31m",
                   "WARN: bad ip \\x1b[31m in POST /allowed-ip from 127.0.0.1\n", true},
        BadAddress{"RemoveZoned", "DELETE", "/allowed-ip/fe80::1%25eth0", "",
                   "WARN: bad ip fe80::1%eth0 in DELETE /allowed-ip from 127.0.0.1\n", false},
        BadAddress{"RemoveTooShort", "DELETE", "/allowed-ip/10.0.0", "",
                   "WARN: bad ip 10.0.0 in DELETE /allowed-ip from 127.0.0.1\n", true},
        BadAddress{"MacIpv6", "GET", "/ip/::1/mac", "", "WARN: bad ip /ip/::1/mac from 127.0.0.1\n", false},
        BadAddress{"MacMapped", "GET", "/ip/::ffff:10.9.0.5/mac", "",
                   "WARN: bad ip /ip/::ffff:10.9.0.5/mac from 127.0.0.1\n", false},
        BadAddress{"MacWord", "GET", "/ip/router/mac", "", "WARN: bad ip /ip/router/mac from 127.0.0.1\n",
                   true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Api, EveryRequestLeavesTwoAccessRecords) {
  agent().Get("/allowed-ip/");
  ASSERT_TRUE(agent().Process().WaitForStdout("\"/allowed-ip/\"\n[AGENT]", 5s));
  agent().Process().Drain(100ms);
  const auto& out = agent().Process().Stdout();
  std::size_t records = 0;
  for (auto at = out.find("| 200 |"); at != std::string::npos; at = out.find("| 200 |", at + 1)) ++records;
  EXPECT_EQ(records, 2u) << out;
}

TEST_F(Api, RefusedKeyNeverReachesTheSet) {
  agent().Send("POST", "/allowed-ip/", "10.0.0.1");
  for (const auto& key : {std::string(""), std::string("K"), std::string("kk")}) {
    std::map<std::string, std::string> headers;
    if (!key.empty()) headers["X-Api-Key"] = key;
    EXPECT_EQ(Http(agent().Port(), "DELETE", "/allowed-ip/10.0.0.1", "", headers).status, 401);
    auto list = Http(agent().Port(), "GET", "/allowed-ip/", "", headers);
    EXPECT_EQ(list.status, 401);
    EXPECT_EQ(list.body, "");
  }
  EXPECT_EQ(members(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(agent().Process().WaitForStderr("WARN: bad or missing API key from 127.0.0.1\n", 5s));
}

// A declared body over the 8 MiB limit reaches no handler on any route, so
// no tool runs: 413 and the connection closes. Without the key, the key
// check's 401 comes first. Only the head is sent.
TEST_F(Api, OversizedDeclaredBodyReachesNoHandlerOnAnyRoute) {
  agent().Send("POST", "/allowed-ip/", "10.0.0.1");
  const std::string routes[][2] = {{"GET", "/allowed-ip/"},   {"GET", "/allowed-ip/10.0.0.1"},
                                   {"POST", "/allowed-ip/"},  {"DELETE", "/allowed-ip/10.0.0.1"},
                                   {"PATCH", "/allowed-ip/"}, {"GET", "/ip/10.0.0.1/mac"}};
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 8388609\r\n";
    auto keyed = RawHttp(agent().Port(), head + "X-Api-Key: k\r\n\r\n");
    EXPECT_EQ(keyed.status, 413);
    EXPECT_EQ(keyed.headers["connection"], "close");
    auto keyless = RawHttp(agent().Port(), head + "\r\n");
    EXPECT_EQ(keyless.status, 401);
    EXPECT_EQ(keyless.headers["connection"], "close");
  }
  EXPECT_EQ(members(), std::vector<std::string>{"10.0.0.1"});
}

// Real ARP entries on a veth pair in this namespace.
class MacLookup : public Api {
 protected:
  static void SetUpTestSuite() {
    if (!netnsUnavailableReason().empty()) return;
    Sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && "
       "ip addr add 10.9.0.1/24 dev v0 && "
       "ip neigh add 10.9.0.5 lladdr aa:bb:cc:dd:ee:ff dev v0 nud permanent && "
       "ip neigh add 10.9.0.50 lladdr 02:00:00:00:00:50 dev v0 nud permanent && "
       "ip neigh add 10.9.0.7 lladdr 00:00:00:00:00:00 dev v0 nud permanent");
  }
};

TEST_F(MacLookup, AnswersFromTheKernelTable) {
  struct Case {
    std::string ip;
    std::string body;
  };
  const Case cases[] = {
      {"10.9.0.5", R"({"found":true,"mac":"aa:bb:cc:dd:ee:ff"})"},
      {"10.9.0.50", R"({"found":true,"mac":"02:00:00:00:00:50"})"},
      {"10.9.0.7", R"({"found":true,"mac":"00:00:00:00:00:00"})"},
      {"10.9.0.6", R"({"found":false,"mac":""})"},
      {"10.9.0.55", R"({"found":false,"mac":""})"},
  };
  for (const auto& c : cases) {
    auto r = agent().Get("/ip/" + c.ip + "/mac");
    EXPECT_EQ(r.status, 200) << c.ip;
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(r.body, c.body) << c.ip;
  }
}

}  // namespace
