// Start-up on the real binary: refusals (status 1), fatal stops (status 2),
// the announcement, and the adoption of an existing set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"

namespace {
// One start that must fail: the settings, the exit status and how standard error begins. Three set
// names in the rows ("conflict", "capacity 100" and "inet set") are markers. For these the test
// body first creates a set that clashes with the row's settings, then puts its real name in the
// environment.
struct Refusal {
  const char* name;
  // Agent::kUnset as a value means the variable is absent, which for API_KEY is not the same as
  // empty: an empty key turns the check off, an absent one is refused.
  std::map<std::string, std::string> env;
  int status;
  std::string stderrStart;  // the exact start of standard error
};
PRINT_TABLE_ROW_AS(Refusal, name)

class StartupRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartupRefusal, ExitsWithItsMessageAndNothingOnStdout) {
  REQUIRE_PRIVATE_NETNS();
  const auto& p = GetParam();
  // The rows are const, so the real set names go into a copy.
  auto env = p.env;
  // contains is asked first because operator[] would insert an empty IPSET_NAME, and the agent
  // would then get a variable that the row never set. The hash:net set made here has another type
  // than the hash:ip set the agent wants, so ipset refuses the agent's create.
  if (env.contains("IPSET_NAME") && env["IPSET_NAME"] == "conflict") {
    env["IPSET_NAME"] = UniqueSetName("net");
    Sh("ipset create " + env["IPSET_NAME"] + " hash:net");
  }
  // The existing set holds 100 while the row asks for 200 through IPSET_MAXELEM. The difference
  // must stop the start, not be passed over.
  if (env.contains("IPSET_NAME") && env["IPSET_NAME"] == "capacity 100") {
    env["IPSET_NAME"] = UniqueSetName("cap");
    Sh("ipset create " + env["IPSET_NAME"] + " hash:ip maxelem 100");
  }
  // Without a family option ipset makes an IPv4 set, so the agent finds the wrong family under its
  // IPv6 name. The row expects the message to start with "set inet", so the "inet" passed to
  // UniqueSetName matters.
  if (env.contains("IPSET_NAME6") && env["IPSET_NAME6"] == "inet set") {
    env["IPSET_NAME6"] = UniqueSetName("inet");
    Sh("ipset create " + env["IPSET_NAME6"] + " hash:ip");
  }
  // The arguments are there to be ignored: each row must end as it would without them.
  Agent agent(env, {"--ignored", "arguments"});
  auto status = agent.Process().Wait(10s);
  // Without a status the agent is still running after 10 s, and reading the optional below would
  // be undefined.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, p.status);
  EXPECT_EQ(agent.Process().Stdout(), "");
  // Only the start is compared, since some rows give just the stable part of a message. If the
  // output is shorter than expected, substr returns what there is and the comparison fails.
  EXPECT_EQ(agent.Process().Stderr().substr(0, p.stderrStart.size()), p.stderrStart)
      << agent.Process().Stderr();
  // The search is for the whole word, so it covers the rows whose key contains "secret". The key
  // "sec\nret" is split by its line feed and skips this check.
  if (auto key = p.env.find("API_KEY");
      key != p.env.end() && key->second.find("secret") != std::string::npos) {
    EXPECT_EQ(agent.Process().Stderr().find("secret"), std::string::npos) << "the key was shown";
  }
}

// Shared by the rows with a leading blank, a trailing tab, a line feed and a DEL character. HTTP
// strips blanks and tabs around a header value and allows no line feed in it, so a client could
// never send such a key intact.
const std::string kUnmatchableKey =
    "ERROR: API_KEY starts or ends with a blank or tab, or holds a control character; "
    "no request could ever match it\n";

// Status 1 is for settings refused as written, status 2 for failures met once the ipset tool or an
// existing set comes into play. Numeric rows sit just outside the range: 0 and 4294967296 for the
// capacity, 65536 for the port. Two etcd rows put a good URL first, so the check must go past the
// first entry and quote the bad one. The password row names a file that doesn't exist, yet expects
// the complaint about the URL, so that check has to come first.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupRefusal,
    ::testing::Values(
        Refusal{"ApiKeyAbsent",
                {{"API_KEY", Agent::kUnset}},
                1,
                "ERROR: API_KEY not set, to disable set API_KEY=''\n"},
        Refusal{"ApiKeyLeadingBlank", {{"API_KEY", " secret"}}, 1, kUnmatchableKey},
        Refusal{"ApiKeyTrailingTab", {{"API_KEY", "secret\t"}}, 1, kUnmatchableKey},
        Refusal{"ApiKeyLineFeed", {{"API_KEY", "sec\nret"}}, 1, kUnmatchableKey},
        Refusal{"ApiKeyDelete", {{"API_KEY", "secret\x7f"}}, 1, kUnmatchableKey},
        Refusal{"BulkModeUnknown",
                {{"IPSET_BULK", "yes"}},
                1,
                "ERROR: IPSET_BULK must be empty, 0 or 1, not \"yes\"\n"},
        Refusal{"MetricsListenWithoutPort",
                {{"METRICS_LISTEN", "127.0.0.1"}},
                1,
                "ERROR: METRICS_LISTEN must be host:port, such as 127.0.0.1:9496, not \"127.0.0.1\"\n"},
        Refusal{"MetricsListenWithoutHost",
                {{"METRICS_LISTEN", ":9496"}},
                1,
                "ERROR: METRICS_LISTEN must be host:port, such as 127.0.0.1:9496, not \":9496\"\n"},
        Refusal{"MetricsListenIpv6WithoutBrackets",
                {{"METRICS_LISTEN", "::1:9496"}},
                1,
                "ERROR: METRICS_LISTEN must be host:port, such as 127.0.0.1:9496, not \"::1:9496\"\n"},
        Refusal{"MetricsListenPortOutOfRange",
                {{"METRICS_LISTEN", "127.0.0.1:65536"}},
                1,
                "ERROR: METRICS_LISTEN must be host:port, such as 127.0.0.1:9496, not \"127.0.0.1:65536\"\n"},
        Refusal{"IpsetMaxelemNotANumber",
                {{"IPSET_MAXELEM", "many"}},
                1,
                "ERROR: IPSET_MAXELEM must be empty or a whole number from 1 to 4294967295, "
                "not \"many\"\n"},
        Refusal{"SetBackendUnknown",
                {{"SET_BACKEND", "iptables"}},
                1,
                "ERROR: SET_BACKEND must be empty, ipset or nft, not \"iptables\"\n"},
        Refusal{"SetBackendCase",
                {{"SET_BACKEND", "NFT"}},
                1,
                "ERROR: SET_BACKEND must be empty, ipset or nft, not \"NFT\"\n"},
        Refusal{
            "NftTableWithBlank",
            {{"SET_BACKEND", "nft"}, {"NFT_TABLE", "my table"}},
            1,
            "ERROR: NFT_TABLE must be an nft identifier (a letter or _ first, then letters, digits, _ - .), "
            "not \"my table\"\n"},
        Refusal{
            "NftTableEmpty",
            {{"SET_BACKEND", "nft"}, {"NFT_TABLE", ""}},
            1,
            "ERROR: NFT_TABLE must be an nft identifier (a letter or _ first, then letters, digits, _ - .), "
            "not \"\"\n"},
        Refusal{"NftSetNameNotAnIdentifier",
                {{"SET_BACKEND", "nft"}, {"IPSET_NAME", "9sets"}},
                1,
                "ERROR: IPSET_NAME must be an nft identifier with SET_BACKEND=nft, not \"9sets\"\n"},
        Refusal{"IpsetMaxelemZero",
                {{"IPSET_MAXELEM", "0"}},
                1,
                "ERROR: IPSET_MAXELEM must be empty or a whole number from 1 to 4294967295, not \"0\"\n"},
        Refusal{"IpsetMaxelemAbove32Bits",
                {{"IPSET_MAXELEM", "4294967296"}},
                1,
                "ERROR: IPSET_MAXELEM must be empty or a whole number from 1 to 4294967295, "
                "not \"4294967296\"\n"},
        Refusal{"IpsetMaxelemOtherThanTheExistingSets",
                {{"IPSET_NAME", "capacity 100"}, {"IPSET_MAXELEM", "200"}},
                2,
                "ERROR: exit status 1\n"},
        Refusal{"StateDirectoryRelative",
                {{"STATE_DIRECTORY", "var/lib/agent"}},
                1,
                "ERROR: STATE_DIRECTORY must be one absolute path, not \"var/lib/agent\"\n"},
        Refusal{"StateDirectorySetNameWithASlash",
                {{"STATE_DIRECTORY", "/tmp"}, {"IPSET_NAME", "../x"}},
                1,
                "ERROR: IPSET_NAME \"../x\" can't name a snapshot file in STATE_DIRECTORY\n"},
        Refusal{"WebSyncRetryZero",
                {{"WEB_SYNC_RETRY", "0"}},
                1,
                "ERROR: WEB_SYNC_RETRY must be empty or 1, not \"0\"\n"},
        Refusal{"WebSyncRetryYes",
                {{"WEB_SYNC_RETRY", "yes"}},
                1,
                "ERROR: WEB_SYNC_RETRY must be empty or 1, not \"yes\"\n"},
        Refusal{"EtcdEndpointOfAnotherScheme",
                {{"ETCD_ENDPOINTS", "http://127.0.0.1:2379,unix:///run/etcd"}, {"ETCD_PREFIX", "/a/"}},
                1,
                "ERROR: ETCD_ENDPOINTS must be comma-separated http:// or https:// URLs such as "
                "http://127.0.0.1:2379, not \"unix:///run/etcd\"\n"},
        Refusal{"EtcdEndpointWithAPath",
                {{"ETCD_ENDPOINTS", "http://127.0.0.1:2379/v3"}, {"ETCD_PREFIX", "/a/"}},
                1,
                "ERROR: ETCD_ENDPOINTS must be comma-separated"},
        Refusal{"EtcdEndpointsWithoutAPrefix",
                {{"ETCD_ENDPOINTS", "http://127.0.0.1:2379"}},
                1,
                "ERROR: ETCD_PREFIX must name the keys to follow"},
        Refusal{"EtcdPrefixWithoutEndpoints",
                {{"ETCD_PREFIX", "/a/"}},
                1,
                "ERROR: ETCD_PREFIX is set but ETCD_ENDPOINTS is not\n"},
        Refusal{"EtcdUserWithoutPassword",
                {{"ETCD_ENDPOINTS", "http://127.0.0.1:2379"}, {"ETCD_PREFIX", "/a/"}, {"ETCD_USER", "agent"}},
                1,
                "ERROR: ETCD_USER and ETCD_PASSWORD_FILE go together: set both or neither\n"},
        Refusal{"EtcdPasswordOverPlainHttpOffThisHost",
                {{"ETCD_ENDPOINTS", "http://127.0.0.1:2379,http://10.0.0.2:2379"},
                 {"ETCD_PREFIX", "/a/"},
                 {"ETCD_USER", "agent"},
                 {"ETCD_PASSWORD_FILE", "/nonexistent/password"}},
                1,
                "ERROR: ETCD_PASSWORD_FILE is set, so every ETCD_ENDPOINTS URL off this host must be https://, "
                "not \"http://10.0.0.2:2379\": the password would cross the network in the clear\n"},
        Refusal{"EtcdCaFileWithPlainEndpoint",
                {{"ETCD_ENDPOINTS", "http://127.0.0.1:2379"}, {"ETCD_PREFIX", "/a/"}, {"ETCD_CA_FILE", "/etc/hostname"}},
                1,
                "ERROR: ETCD_CA_FILE is set, so every ETCD_ENDPOINTS URL must be https://\n"},
        Refusal{"EtcdCertFileMissing",
                {{"ETCD_ENDPOINTS", "https://127.0.0.1:2379"},
                 {"ETCD_PREFIX", "/a/"},
                 {"ETCD_CERT_FILE", "/nonexistent/agent.pem"},
                 {"ETCD_KEY_FILE", "/nonexistent/agent.key"}},
                1,
                "ERROR: ETCD_CERT_FILE \"/nonexistent/agent.pem\": No such file or directory\n"},
        Refusal{"Ipv6Yes", {{"IPV6", "yes"}}, 1, "ERROR: IPV6 must be empty, 0 or 1, not \"yes\"\n"},
        Refusal{"Ipv6SetNamedAsTheIpv4Set",
                {{"IPV6", "1"}, {"IPSET_NAME", "same"}, {"IPSET_NAME6", "same"}},
                1,
                "ERROR: IPSET_NAME6 must differ from IPSET_NAME, not both \"same\"\n"},
        Refusal{
            "Ipv6SetExistsAsAnIpv4Set", {{"IPV6", "1"}, {"IPSET_NAME6", "inet set"}}, 2, "ERROR: set inet"},
        Refusal{"IpsetMissing",
                {{"PATH", "/nonexistent"}},
                2,
                "ERROR: exec: \"ipset\": executable file not found"},
        Refusal{"IpsetRefusesCreate", {{"IPSET_NAME", "conflict"}}, 2, "ERROR: exit status 1\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// The ARP table is checked first: hidden by an empty directory mounted over
// this process's view of /proc/net, it is the only complaint.
TEST(Startup, MissingArpTableComesBeforeMissingKey) {
  REQUIRE_PRIVATE_NETNS();
  const TempDir empty("agent-empty-");
  auto env = CurrentEnvironment();
  // Two faults are set up at once, the missing key and the hidden table, so the message shows
  // which check runs first.
  env.erase("API_KEY");
  // unshare gives the shell its own mount namespace, so the bind mount doesn't touch the rest of
  // the system. $$ is the shell's process id, and exec keeps it, so the agent is the very process
  // whose /proc entry was covered.
  ChildProcess agent({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                      "mount --bind " + empty.Path().string() + " /proc/$$/net && exec " + AGENT_BINARY},
                     env);
  EXPECT_EQ(agent.Wait(10s), 1);
  // The whole of standard error is compared, so a further line about API_KEY would fail the test.
  EXPECT_EQ(agent.Stderr(), "ERROR: /proc/net/arp does not exist\n");
  EXPECT_EQ(agent.Stdout(), "");
}

TEST(Startup, NoToolRunsWithoutApiKey) {
  REQUIRE_PRIVATE_NETNS();
  const std::string log = "/tmp/agent-e2e-nokey-" + std::to_string(::getpid());
  // A log left by an earlier process with the same id would look like a run of the tool.
  std::remove(log.c_str());
  // The fake ipset is found through PATH and writes its calls to the log, so a log that can't be
  // opened means that no call was made.
  Agent agent(Env{{"API_KEY", Agent::kUnset}, {"PATH", FakeIpsetDir({{"FAKE_IPSET_LOG", log}})}});
  EXPECT_EQ(agent.Process().Wait(10s), 1);
  EXPECT_FALSE(std::ifstream(log).good()) << "ipset ran before the refusal";
}

TEST(Startup, AnnouncesAndCreatesTheSet) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  // Compared before the first request of the test, because access log lines go to standard output
  // too.
  EXPECT_EQ(agent.Process().Stdout(), "Agent listening on 127.0.0.1:8096\n");
  EXPECT_EQ(OwnStderr(agent), "");
  auto names = SetNames();
  EXPECT_NE(std::find(names.begin(), names.end(), agent.SetName()), names.end());
  EXPECT_EQ(agent.Get("/allowed-ip/").body, R"({"addresses":[]})");
}

TEST(Startup, AdoptsAnExistingSetWithItsMembers) {
  REQUIRE_PRIVATE_NETNS();
  const std::string name = UniqueSetName("adopt");
  // The set and its member exist before the agent starts. Stopping because the set exists, or
  // creating it anew, would show as a failed start or a lost member.
  Sh("ipset create " + name + " hash:ip && ipset add " + name + " 10.1.2.3");
  Agent agent(Env{{"IPSET_NAME", name}});
  agent.WaitReady();
  EXPECT_EQ(OwnStderr(agent), "");
  EXPECT_EQ(SetMembers(name), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(agent.Get("/allowed-ip/").body, R"({"addresses":["10.1.2.3"]})");
}

// A setting of an opt-in that is off is neither used nor checked: left over
// in an env file, it never stops a start, and only the IPv4 set is made.
TEST(Startup, SettingsOfAnOptInThatIsOffAreNotChecked) {
  REQUIRE_PRIVATE_NETNS();
  // The first two rows use one name for both sets, which is refused when IPV6 is 1. The last two
  // have table names that are refused when SET_BACKEND is nft.
  const Env leftOvers[] = {
      {{"IPSET_NAME", "same"}, {"IPSET_NAME6", "same"}},
      {{"IPV6", "0"}, {"IPSET_NAME", "same"}, {"IPSET_NAME6", "same"}},
      {{"NFT_TABLE", "my table"}},
      {{"SET_BACKEND", "ipset"}, {"NFT_TABLE", ""}},
  };
  for (const auto& env : leftOvers) {
    // The rows have no names, so a failure prints the row's environment instead.
    SCOPED_TRACE(::testing::PrintToString(env));
    Agent agent(env);
    agent.WaitReady();
    EXPECT_EQ(OwnStderr(agent), "");
    EXPECT_EQ(agent.Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);
    EXPECT_EQ(SetMembers(agent.SetName()), std::vector<std::string>{"10.0.0.1"});
    const auto names = SetNames();
    EXPECT_EQ(std::find(names.begin(), names.end(), agent.SetName() + "6"), names.end());
    // The first two rows use the same set name. Left in place, the set would be adopted by the
    // second agent, and the POST would prove nothing about that row.
    Sh("ipset destroy " + agent.SetName());
  }
}

TEST(Startup, EmptyPortLetsTheSystemChoose) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"LISTEN_PORT", ""}});
  // The announcement repeats the empty setting, so the chosen port can't be read from it. The test
  // waits for a complete line instead of connecting.
  ASSERT_TRUE(agent.Process().WaitForStdout("\n", 10s));
  EXPECT_EQ(agent.Process().Stdout(), "Agent listening on 127.0.0.1:\n");
  agent.Process().Drain(300ms);
  // A wait of 0 ms only polls: no status means that the agent still runs 300 ms after its
  // announcement, so listening didn't fail.
  EXPECT_FALSE(agent.Process().Wait(0ms).has_value()) << agent.Process().Stderr();
}

// One address the agent can't listen on. The last field is the text expected after "Agent
// listening on ", which is the address and port joined as they were given.
struct ListenFailure {
  const char* name;
  std::string listenIp;
  std::string announced;
};
PRINT_TABLE_ROW_AS(ListenFailure, name)

class StartupListenFailure : public ::testing::TestWithParam<ListenFailure> {};

// The announcement comes first; the failure to listen is then a fatal stop.
TEST_P(StartupListenFailure, AnnouncesThenStopsWithStatus2) {
  REQUIRE_PRIVATE_NETNS();
  const auto& p = GetParam();
  Agent agent(Env{{"LISTEN_IP", p.listenIp}, {"LISTEN_PORT", "8096"}});
  auto status = agent.Process().Wait(10s);
  // Wait returns an optional, and an empty one never equals 2, so a timeout fails here as well.
  EXPECT_EQ(status, 2);
  EXPECT_EQ(agent.Process().Stdout(), "Agent listening on " + p.announced + "\n");
  // With start position 0, rfind can match only at the very beginning, so this tests for a prefix.
  EXPECT_EQ(agent.Process().Stderr().rfind("ERROR: ", 0), 0u) << agent.Process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Table, StartupListenFailure,
                         ::testing::Values(ListenFailure{"Ipv6WithoutBrackets", "::1", "::1:8096"},
                                           ListenFailure{"NotLocal", "192.0.2.1", "192.0.2.1:8096"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Startup, PortInUseIsAFatalStop) {
  REQUIRE_PRIVATE_NETNS();
  Agent first;
  first.WaitReady();
  // Both agents use the default address and port. WaitReady is not called on the second, as it is
  // meant to end without ever serving.
  Agent second;
  EXPECT_EQ(second.Process().Wait(10s), 2);
  EXPECT_EQ(second.Process().Stdout(), "Agent listening on 127.0.0.1:8096\n");
  // Only a fragment is searched for, so the test doesn't depend on the rest of the error's
  // wording.
  EXPECT_NE(second.Process().Stderr().find("in use"), std::string::npos) << second.Process().Stderr();
}

TEST(Startup, Ipv6InBracketsServes) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"LISTEN_IP", "[::1]"}});
  agent.WaitReady();  // connects over IPv6
  EXPECT_EQ(agent.Process().Stdout(), "Agent listening on [::1]:8096\n");
  EXPECT_EQ(agent.Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);
  EXPECT_EQ(agent.Get("/allowed-ip/10.0.0.1").body, "true");
  // The access log shows the client's address without the brackets that LISTEN_IP needs.
  EXPECT_TRUE(agent.Process().WaitForStdout(" ::1 | GET ", 5s)) << agent.Process().Stdout();
}
}  // namespace

namespace {

// Closed or unread standard streams cost only the lines meant for them: the
// agent starts, serves and changes the set as always, bulk replaces included.
struct ClosedStream {
  const char* name;
  const char* redirect;  // bash redirections applied before exec
};
PRINT_TABLE_ROW_AS(ClosedStream, name)

class ClosedOutput : public ::testing::TestWithParam<ClosedStream> {};

TEST_P(ClosedOutput, AgentServesOn) {
  REQUIRE_PRIVATE_NETNS();
  // The Agent helper is bypassed because the redirections need a shell, so the key, the set name
  // and the mode are set by hand.
  Env env = CurrentEnvironment();
  env["API_KEY"] = "k";
  env["IPSET_NAME"] = UniqueSetName("closed");
  env["IPSET_BULK"] = "1";
  // Without the variable the agent takes its default port, 8096, which the requests below name
  // directly.
  env.erase("LISTEN_PORT");
  // The argument after the command string becomes $0, so bash runs exec "$0" followed by the row's
  // redirections. exec replaces the shell, so Wait and Stderr concern the agent itself. It has to
  // be bash: the process substitution in the last row is not part of plain sh.
  ChildProcess agent({"/bin/bash", "-c", std::string("exec \"$0\" ") + GetParam().redirect, AGENT_BINARY},
                     env);

  bool up = false;
  // Up to 500 tries with 10 ms after each failed connection, so about 5 s of waiting. The loop
  // ends early once the agent has exited, as there is nothing left to wait for.
  for (int i = 0; i < 500 && !up && !agent.Wait(0ms); ++i) {
    try {
      up = Http(8096, "GET", "/allowed-ip/", "", {{"X-Api-Key", "k"}}).status == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // The -1 in the message means that the agent was still running but never answered with 200.
  ASSERT_TRUE(up) << "the agent ended with " << agent.Wait(0ms).value_or(-1) << ": " << agent.Stderr();
  const std::map<std::string, std::string> key{{"X-Api-Key", "k"}};
  EXPECT_EQ(Http(8096, "POST", "/allowed-ip/", "10.0.0.1", key).status, 204);
  // A closed stream leaves its descriptor number free, and the system hands out the lowest free
  // number first. A socket or pipe could therefore land on 1 or 2, so the replace that runs the
  // tool is tried too.
  EXPECT_EQ(Http(8096, "PATCH", "/allowed-ip/", "10.0.0.2\n10.0.0.3", key).status, 204);
  EXPECT_EQ(Http(8096, "GET", "/allowed-ip/bad", "", key).status, 400) << "a warning line goes nowhere";
  EXPECT_EQ(SetMembers(env["IPSET_NAME"]), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  // The agent gets another 200 ms, so that a stop caused by writing the last log lines is noticed
  // as well.
  EXPECT_FALSE(agent.Wait(200ms).has_value()) << "the agent ended";
}

// >&- closes a descriptor outright, so writes to it fail at once. In the last row the reader is
// the command ":", which exits immediately. Writing to that pipe raises SIGPIPE, which ends a
// process by default, or fails with EPIPE if the signal is ignored.
INSTANTIATE_TEST_SUITE_P(Table, ClosedOutput,
                         ::testing::Values(ClosedStream{"StdoutClosed", ">&-"},
                                           ClosedStream{"StderrClosed", "2>&-"},
                                           ClosedStream{"BothClosed", ">&- 2>&-"},
                                           ClosedStream{"StdoutAPipeWithoutReader", "> >(:)"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
