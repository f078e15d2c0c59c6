// The API on the real binary against the real ipset tool (or nftables sets)
// and real ARP entries, inside the test's private network namespace.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <tuple>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    start({});
  }
  void start(const Env& env) {
    agent_.reset();
    agent_ = std::make_unique<Agent>(env);
    agent_->WaitReady();
  }
  Agent& agent() { return *agent_; }
  std::vector<std::string> members() { return SetMembers(agent_->SetName()); }
  void expectNoTemporarySet() { EXPECT_EQ(TemporarySets(), std::vector<std::string>{}); }

  std::unique_ptr<Agent> agent_;
};

// The routes for one address family: the agent's environment, and four
// distinct addresses as sent and as the tool lists them.
struct Family {
  const char* name;
  Env env;
  std::string setSuffix;  // the set the addresses go to: IPSET_NAME and this
  std::string otherSet;   // the suffix of the other family's set, which stays empty; none if ""
  std::array<std::string, 4> sent;
  std::array<std::string, 4> shown;  // as both backends list it
};
PRINT_TABLE_ROW_AS(Family, name)

// Where the sets live: the ipset tool's sets, or nftables sets of the
// default table (SET_BACKEND=nft).
struct Backend {
  const char* name;
  Env env;
  bool nft;
};
PRINT_TABLE_ROW_AS(Backend, name)

class ApiFamily : public Api, public ::testing::WithParamInterface<std::tuple<Family, Backend>> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    Env env = family().env;
    env.insert(backend().env.begin(), backend().env.end());
    start(env);
  }
  const Family& family() { return std::get<0>(GetParam()); }
  const Backend& backend() { return std::get<1>(GetParam()); }
  std::vector<std::string> membersOf(const std::string& set) {
    return backend().nft ? NftSetMembers("allowlist_agent", set) : SetMembers(set);
  }
  std::vector<std::string> members() { return membersOf(agent().SetName() + family().setSuffix); }
  void expectOtherSetEmpty() {
    if (!family().otherSet.empty()) {
      EXPECT_EQ(membersOf(agent().SetName() + family().otherSet), std::vector<std::string>{});
    }
  }
  const std::string& sent(std::size_t i) { return family().sent.at(i); }
  const std::string& shown(std::size_t i) { return family().shown.at(i); }
};

TEST_P(ApiFamily, ListOfAnEmptySetIsAnEmptyArray) {
  auto r = agent().Get("/allowed-ip/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"addresses":[]})");
}

TEST_P(ApiFamily, AddTestListRemove) {
  EXPECT_EQ(agent().Send("POST", "/allowed-ip/", sent(0)).status, 204);
  auto again = agent().Send("POST", "/allowed-ip/", shown(0));
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(agent().Send("POST", "/allowed-ip/", sent(1)).status, 204);
  EXPECT_EQ(members(), (std::vector<std::string>{shown(0), shown(1)}));
  expectOtherSetEmpty();

  auto list = agent().Get("/allowed-ip/");
  EXPECT_TRUE(list.body == R"({"addresses":[")" + shown(0) + R"(",")" + shown(1) + R"("]})" ||
              list.body == R"({"addresses":[")" + shown(1) + R"(",")" + shown(0) + R"("]})")
      << list.body;

  auto member = agent().Get("/allowed-ip/" + sent(0));
  EXPECT_EQ(member.status, 200);
  EXPECT_EQ(member.body, "true");
  EXPECT_EQ(agent().Get("/allowed-ip/" + shown(0)).body, "true");
  EXPECT_EQ(agent().Get("/allowed-ip/" + sent(2)).body, "false");

  EXPECT_EQ(agent().Send("DELETE", "/allowed-ip/" + sent(0)).status, 204);
  EXPECT_EQ(agent().Send("DELETE", "/allowed-ip/" + sent(3)).status, 204);  // absent: still 204
  EXPECT_EQ(members(), std::vector<std::string>{shown(1)});
}

TEST_P(ApiFamily, RefusedKeyNeverReachesTheSet) {
  agent().Send("POST", "/allowed-ip/", sent(0));
  for (const auto& key : {std::string(""), std::string("K"), std::string("kk")}) {
    std::map<std::string, std::string> headers;
    if (!key.empty()) headers["X-Api-Key"] = key;
    EXPECT_EQ(Http(agent().Port(), "DELETE", "/allowed-ip/" + sent(0), "", headers).status, 401);
    auto list = Http(agent().Port(), "GET", "/allowed-ip/", "", headers);
    EXPECT_EQ(list.status, 401);
    EXPECT_EQ(list.body, "");
  }
  EXPECT_EQ(members(), std::vector<std::string>{shown(0)});
  EXPECT_TRUE(agent().Process().WaitForStderr("WARN: bad or missing API key from 127.0.0.1\n", 5s));
}

// A declared body over the 8 MiB limit reaches no handler on any route, so
// no tool runs: 413 and the connection closes. Without the key, the key
// check's 401 comes first. Only the head is sent.
TEST_P(ApiFamily, OversizedDeclaredBodyReachesNoHandlerOnAnyRoute) {
  agent().Send("POST", "/allowed-ip/", sent(0));
  const std::string one = "/allowed-ip/" + sent(0);
  const std::string routes[][2] = {{"GET", "/allowed-ip/"},   {"GET", one},
                                   {"POST", "/allowed-ip/"},  {"DELETE", one},
                                   {"PATCH", "/allowed-ip/"}, {"GET", "/ip/" + sent(0) + "/mac"}};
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
  EXPECT_EQ(members(), std::vector<std::string>{shown(0)});
}

const std::array<std::string, 4> kIpv4 = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.9"};

INSTANTIATE_TEST_SUITE_P(
    Table, ApiFamily,
    ::testing::Combine(
        ::testing::Values(Family{"Ipv4", {}, "", "", kIpv4, kIpv4},
                          Family{"Ipv4WithIpv6On", {{"IPV6", "1"}}, "", "6", kIpv4, kIpv4},
                          // Sent as RFC 4291 allows; listed and tested in the tools' form.
                          Family{"Ipv6",
                                 {{"IPV6", "1"}},
                                 "6",
                                 "",
                                 {"2001:DB8:0:0:0:0:0:1", "2001:db8::a:0:0:2", "2001:db8::3", "::1.2.3.4"},
                                 {"2001:db8::1", "2001:db8::a:0:0:2", "2001:db8::3", "::1.2.3.4"}}),
        ::testing::Values(Backend{"", {}, false}, Backend{"Nft", {{"SET_BACKEND", "nft"}}, true})),
    [](const auto& row) { return std::string(std::get<0>(row.param).name) + std::get<1>(row.param).name; });

// IPv6 members are listed as the kernel's tools write them, alike on both
// backends: the last 32 bits dotted only for an IPv4-compatible address, so
// the NAT64 prefix's 64:ff9b::192.0.2.1 comes back as 64:ff9b::c000:201.
// The test route takes the form sent and the form listed.
class ApiIpv6Form : public Api, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    Env env = GetParam().env;
    env["IPV6"] = "1";
    start(env);
  }
};

TEST_P(ApiIpv6Form, ListedAsTheKernelsToolsWriteIt) {
  const std::pair<std::string, std::string> forms[] = {
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"::0102:0304", "::1.2.3.4"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
  };
  std::set<std::string> listed;
  for (const auto& [sent, shown] : forms) {
    EXPECT_EQ(agent().Send("POST", "/allowed-ip/", sent).status, 204) << sent;
    listed.insert(shown);
  }
  const auto list = agent().Get("/allowed-ip/");
  EXPECT_EQ(AddressesOf(list.body), listed) << list.body;
  for (const auto& [sent, shown] : forms) {
    EXPECT_EQ(agent().Get("/allowed-ip/" + sent).body, "true") << sent;
    EXPECT_EQ(agent().Get("/allowed-ip/" + shown).body, "true") << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ApiIpv6Form,
                         ::testing::Values(Backend{"Ipset", {}, false},
                                           Backend{"Nft", {{"SET_BACKEND", "nft"}}, true}),
                         [](const auto& row) { return std::string(row.param.name); });

struct BadAddress {
  const char* name;
  std::string method;
  std::string target;
  std::string body;
  std::string warning;  // the exact line on standard output
  bool parseErrorLine;  // whether standard error gets a parse-error line
  bool ipv6 = false;    // whether the agent runs with IPV6=1
};
PRINT_TABLE_ROW_AS(BadAddress, name)

class ApiBadAddress : public Api, public ::testing::WithParamInterface<BadAddress> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    start(GetParam().ipv6 ? Env{{"IPV6", "1"}} : Env{});
  }
};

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
                   true},
        // With IPv6 on: a zone, brackets, a prefix and an IPv4-mapped address
        // are still refused with each route's warning, and so is bad IPv4.
        BadAddress{"TestZoneWithIpv6", "GET", "/allowed-ip/fe80::1%25eth0", "",
                   "WARN: bad ip fe80::1%eth0 in GET /allowed-ip/fe80::1%eth0 from 127.0.0.1\n", false, true},
        BadAddress{"TestLeadingZeroWithIpv6", "GET", "/allowed-ip/010.0.0.1", "",
                   "WARN: bad ip 010.0.0.1 in GET /allowed-ip/010.0.0.1 from 127.0.0.1\n", true, true},
        BadAddress{"AddBracketsWithIpv6", "POST", "/allowed-ip/", "[2001:db8::1]",
                   "WARN: bad ip [2001:db8::1] in POST /allowed-ip from 127.0.0.1\n", true, true},
        BadAddress{"AddPrefixWithIpv6", "POST", "/allowed-ip/", "2001:db8::/64",
                   "WARN: bad ip 2001:db8::/64 in POST /allowed-ip from 127.0.0.1\n", true, true},
        BadAddress{"RemoveMappedWithIpv6", "DELETE", "/allowed-ip/::ffff:10.0.0.1", "",
                   "WARN: bad ip ::ffff:10.0.0.1 in DELETE /allowed-ip from 127.0.0.1\n", false, true},
        BadAddress{"MacZoneWithIpv6", "GET", "/ip/fe80::1%25v0/mac", "",
                   "WARN: bad ip /ip/fe80::1%v0/mac from 127.0.0.1\n", false, true},
        BadAddress{"MacMappedWithIpv6", "GET", "/ip/::ffff:10.9.0.5/mac", "",
                   "WARN: bad ip /ip/::ffff:10.9.0.5/mac from 127.0.0.1\n", false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// The answers beside the routes' own, from the real binary: redirects of
// every method, no route, and the engine's refusals of a head it can't take.
// Their headers and bodies are checked against docs/openapi.yaml with every
// other exchange (tests/docs).
TEST_F(Api, AnswersBesideTheRoutes) {
  struct Case {
    std::string request;  // the head's first line and fields, before the key and the blank line
    bool key;
    int status;
    std::string location;  // "" for none
  };
  const std::string big(1 << 20, 'a');
  const Case cases[] = {
      {"POST /allowed-ip HTTP/1.1\r\nContent-Length: 0\r\n", false, 307, "/allowed-ip/"},
      {"PATCH /allowed-ip?x=1 HTTP/1.1\r\nContent-Length: 0\r\n", false, 307, "/allowed-ip/?x=1"},
      {"DELETE /allowed-ip/10.0.0.1/ HTTP/1.1\r\n", false, 307, "/allowed-ip/10.0.0.1"},
      {"GET /ip/10.0.0.1/mac/ HTTP/1.1\r\n", false, 301, "/ip/10.0.0.1/mac"},
      {"HEAD /allowed-ip/ HTTP/1.1\r\n", true, 404, ""},
      {"PUT /allowed-ip/ HTTP/1.1\r\nContent-Length: 0\r\n", true, 404, ""},
      {"HEAD /allowed-ip/ HTTP/1.1\r\n", false, 401, ""},
      {"GET /allowed-ip/ HTTP/1.0\r\n", true, 200, ""},
      {"GET /allowed-ip/%zz HTTP/1.1\r\n", true, 400, ""},
      {"GET /allowed-ip/ HTTP/1.1\r\nExpect: magic\r\n", true, 417, ""},
      {"POST /allowed-ip/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", true, 501, ""},
      {"GET /allowed-ip/ HTTP/1.1\r\nX-Big: " + big + "\r\n", true, 431, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const std::string head = c.request.substr(0, c.request.find('\n') + 1) +
                             "Host: a\r\nConnection: close\r\n" + c.request.substr(c.request.find('\n') + 1) +
                             (c.key ? "X-Api-Key: k\r\n" : "") + "\r\n";
    const auto r = RawHttp(agent().Port(), head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.contains("location") ? r.headers.at("location") : "", c.location);
  }
  EXPECT_EQ(members(), std::vector<std::string>{});
}

TEST_F(Api, EveryRequestLeavesTwoAccessRecords) {
  agent().Get("/allowed-ip/");
  ASSERT_TRUE(agent().Process().WaitForStdout("\"/allowed-ip/\"\n[AGENT]", 5s));
  agent().Process().Drain(100ms);
  const auto& out = agent().Process().Stdout();
  std::size_t records = 0;
  for (auto at = out.find("| 200 |"); at != std::string::npos; at = out.find("| 200 |", at + 1)) ++records;
  EXPECT_EQ(records, 2u) << out;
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
       "ip neigh add 10.9.0.7 lladdr 00:00:00:00:00:00 dev v0 nud permanent && "
       "sysctl -qw net.ipv6.conf.v0.disable_ipv6=0 && ip -6 addr add 2001:db8::1/64 dev v0 nodad && "
       "ip -6 neigh add 2001:db8::5 lladdr aa:bb:cc:dd:ee:ff dev v0 nud permanent && "
       "ip -6 neigh add 2001:db8::a:5 lladdr 02:00:00:00:00:50 dev v0 nud stale && "
       "ip -6 neigh add 2001:db8::9 dev v0 nud failed");
  }
  void expectAnswers(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [ip, body] : cases) {
      auto r = agent().Get("/ip/" + ip + "/mac");
      EXPECT_EQ(r.status, 200) << ip;
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
      EXPECT_EQ(r.body, body) << ip;
    }
  }
};

TEST_F(MacLookup, AnswersFromTheKernelTable) {
  expectAnswers({
      {"10.9.0.5", R"({"found":true,"mac":"aa:bb:cc:dd:ee:ff"})"},
      {"10.9.0.50", R"({"found":true,"mac":"02:00:00:00:00:50"})"},
      {"10.9.0.7", R"({"found":true,"mac":"00:00:00:00:00:00"})"},
      {"10.9.0.6", R"({"found":false,"mac":""})"},
      {"10.9.0.55", R"({"found":false,"mac":""})"},
  });
}

// IPv6 from the kernel's neighbour table (IPv4 still from the ARP table): an
// entry without a link-layer address (a failed resolution) is not found.
TEST_F(MacLookup, AnswersIpv6FromTheNeighbourTable) {
  start({{"IPV6", "1"}});
  expectAnswers({
      {"2001:db8::5", R"({"found":true,"mac":"aa:bb:cc:dd:ee:ff"})"},
      {"2001:DB8:0:0:0:0:a:5", R"({"found":true,"mac":"02:00:00:00:00:50"})"},
      {"2001:db8::9", R"({"found":false,"mac":""})"},
      {"2001:db8::a", R"({"found":false,"mac":""})"},
      {"2001:db8::6", R"({"found":false,"mac":""})"},
      {"10.9.0.5", R"({"found":true,"mac":"aa:bb:cc:dd:ee:ff"})"},
      {"10.9.0.6", R"({"found":false,"mac":""})"},
  });
}

}  // namespace
