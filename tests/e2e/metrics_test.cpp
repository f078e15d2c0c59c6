// What operators watch, on the real binary: the metrics listener after a
// scripted mix of requests (its exposition checked by promtool), and the
// readiness notice to a NOTIFY_SOCKET of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/capture.hpp"
#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

constexpr int kMetricsPort = 9496;
const std::string kMetricsListen = "127.0.0.1:" + std::to_string(kMetricsPort);

TEST(Metrics, ScrapeCountsAScriptedMixExactlyAndPassesPromtool) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent({{"PATH", FakeIpsetDir({{"FAKE_IPSET_FAIL_ON", "del"}}) + ":/usr/bin:/bin"},
               {"METRICS_LISTEN", kMetricsListen}});
  agent.WaitReady();
  ASSERT_TRUE(agent.Process().WaitForStderr("WARN: WEB_HOST='' not sending sync request\n", 10s));

  EXPECT_EQ(agent.Get("/allowed-ip/").status, 200);
  EXPECT_EQ(agent.Get("/allowed-ip/10.0.0.1").status, 200);
  EXPECT_EQ(agent.Get("/allowed-ip/10.0.0.2").status, 200);
  EXPECT_EQ(agent.Get("/allowed-ip/not-an-address").status, 400);
  EXPECT_EQ(agent.Send("DELETE", "/allowed-ip/10.0.0.1").status, 500);  // the tool fails
  EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/").status, 401);     // no key
  EXPECT_EQ(agent.Get("/metrics").status, 404);                         // never on the API's address
  EXPECT_EQ(agent.Get("/allowed-ip").status, 301);
  EXPECT_EQ(agent.Send("PATCH", "/allowed-ip/", "10.0.0.1\n10.0.0.2\n10.0.0.1").status, 204);

  auto scrape = Http(kMetricsPort, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(LinesStarting(scrape.body, "agent_http_requests_total{"),
            (std::set<std::string>{
                R"(agent_http_requests_total{route="/allowed-ip/",method="GET",status="200"} 1)",
                R"(agent_http_requests_total{route="/allowed-ip/:ip",method="GET",status="200"} 2)",
                R"(agent_http_requests_total{route="/allowed-ip/:ip",method="GET",status="400"} 1)",
                R"(agent_http_requests_total{route="/allowed-ip/:ip",method="DELETE",status="500"} 1)",
                R"(agent_http_requests_total{route="/allowed-ip/",method="PATCH",status="204"} 1)",
                R"(agent_http_requests_total{route="/allowed-ip/",method="GET",status="401"} 1)",
                R"(agent_http_requests_total{route="unmatched",method="GET",status="404"} 1)",
                R"(agent_http_requests_total{route="unmatched",method="GET",status="301"} 1)",
            }))
      << scrape.body;
  // WaitReady's one probe and the nine requests, none closed by a limit.
  EXPECT_EQ(LinesStarting(scrape.body, "agent_http_connections_accepted_total "),
            (std::set<std::string>{"agent_http_connections_accepted_total 10"}));
  // Start-up's create; the list; two tests; the failed del; the PATCH's
  // create, three adds, swap and destroy. Every other pair counts 0.
  std::set<std::string> runs;
  for (const auto& line : LinesStarting(scrape.body, "agent_ipset_runs_total{")) {
    if (!line.ends_with("} 0")) runs.insert(line);
  }
  EXPECT_EQ(runs, (std::set<std::string>{
                      R"(agent_ipset_runs_total{command="create",outcome="ok"} 2)",
                      R"(agent_ipset_runs_total{command="list",outcome="ok"} 1)",
                      R"(agent_ipset_runs_total{command="test",outcome="ok"} 2)",
                      R"(agent_ipset_runs_total{command="del",outcome="exit_status"} 1)",
                      R"(agent_ipset_runs_total{command="add",outcome="ok"} 3)",
                      R"(agent_ipset_runs_total{command="swap",outcome="ok"} 1)",
                      R"(agent_ipset_runs_total{command="destroy",outcome="ok"} 1)",
                  }));
  // The replace's distinct addresses, not its lines.
  EXPECT_EQ(
      LinesStarting(scrape.body, "agent_ipset_members{"),
      (std::set<std::string>{"agent_ipset_members{set=\"" + agent.SetName() + "\",family=\"inet\"} 2"}));
  for (const auto& line : LinesStarting(scrape.body, "agent_http_connections_closed_total{"))
    EXPECT_TRUE(line.ends_with("} 0")) << line;
  EXPECT_EQ(LinesStarting(scrape.body, "agent_sync_requests_total{"),
            (std::set<std::string>{R"(agent_sync_requests_total{outcome="ok"} 0)",
                                   R"(agent_sync_requests_total{outcome="bad_status"} 0)",
                                   R"(agent_sync_requests_total{outcome="failed"} 0)",
                                   R"(agent_sync_requests_total{outcome="skipped"} 1)"}));
  EXPECT_EQ(LinesStarting(scrape.body, "agent_build_info"),
            (std::set<std::string>{R"(agent_build_info{version=")" AGENT_VERSION R"("} 1)"}));
  for (const char* name : {"process_resident_memory_bytes ", "process_open_fds ",
                           "process_start_time_seconds ", "process_cpu_seconds_total "})
    EXPECT_EQ(LinesStarting(scrape.body, name).size(), 1u) << name;

  // The metrics listener answers nothing else, and asks for no key.
  EXPECT_EQ(Http(kMetricsPort, "GET", "/allowed-ip/").status, 404);

  const auto file = std::filesystem::temp_directory_path() / ("agent-scrape-" + std::to_string(::getpid()));
  std::ofstream(file) << scrape.body;
  // Fails the test with promtool's findings; lint remarks fail it too.
  Sh("promtool check metrics < " + file.string());
  std::filesystem::remove(file);
}

TEST(Metrics, OffWithoutTheVariableOrWithItEmpty) {
  REQUIRE_PRIVATE_NETNS();
  for (const char* value : {Agent::kUnset, ""}) {
    Agent agent(Env{{"METRICS_LISTEN", value}});
    agent.WaitReady();
    EXPECT_THROW(Http(kMetricsPort, "GET", "/metrics"), std::exception) << "a metrics socket is open";
  }
}

// The metrics listener serves GET /metrics and nothing else: no key, no
// trailing-slash redirect, and one access-log record per request (it is not
// the API's chain of two loggers).
struct ListenerCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
};
PRINT_TABLE_ROW_AS(ListenerCase, name)

class MetricsListener : public ::testing::TestWithParam<ListenerCase> {};

TEST_P(MetricsListener, AnswersOnlyGetMetricsWithOneRecordEach) {
  REQUIRE_PRIVATE_NETNS();
  const auto& p = GetParam();
  Agent agent(Env{{"METRICS_LISTEN", kMetricsListen}});
  agent.WaitReady();
  // The metrics socket opens just after the API's; the sync task's warning
  // comes half a second later.
  ASSERT_TRUE(agent.Process().WaitForStderr("WARN: WEB_HOST='' not sending sync request\n", 10s));
  const std::size_t from = agent.Process().Stdout().size();
  EXPECT_EQ(Http(kMetricsPort, p.method, p.target).status, p.status);
  const std::string record = fmt::format("| {:<7}  \"{}\"\n", p.method, p.target);
  ASSERT_TRUE(agent.Process().WaitForStdout(record, 5s, from)) << agent.Process().Stdout();
  agent.Process().Drain(200ms);
  const std::string out = agent.Process().Stdout().substr(from);
  std::size_t records = 0;
  for (auto at = out.find("[AGENT]"); at != std::string::npos; at = out.find("[AGENT]", at + 1)) ++records;
  EXPECT_EQ(records, 1u) << out;
  EXPECT_NE(out.find(fmt::format("| {} |", p.status)), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Table, MetricsListener,
                         ::testing::Values(ListenerCase{"Scrape", "GET", "/metrics", 200},
                                           ListenerCase{"TrailingSlash", "GET", "/metrics/", 404},
                                           ListenerCase{"AnApiRoute", "GET", "/allowed-ip/", 404},
                                           ListenerCase{"OtherMethod", "POST", "/metrics", 404}),
                         [](const auto& row) { return std::string(row.param.name); });

// A datagram socket standing in for systemd's.
class NotifySocket {
 public:
  NotifySocket() : path_("/tmp/agent-notify-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  // Fills the socket's queue from a socket of the test's own, so that a
  // notice sent now waits inside its sender until Drain.
  void Fill() {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    while (::sendto(sender, "filler", 6, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == 6)
      ++filled_;
    EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
    EXPECT_GT(filled_, 0);
    ::close(sender);
  }
  // Takes the filler out again.
  void Drain() {
    for (; filled_ > 0; --filled_) ASSERT_EQ(Receive(5s), "filler");
  }
  // The next message, or "" when none comes in time.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  int filled_ = 0;
};

// Start-up is held inside the production set's creation: while it is, no
// notice comes and nothing listens. Released with the notify socket's queue
// full, the notice waits inside the agent, so both ports must accept before
// it is sent or they never would. Then READY=1 arrives, once.
TEST(Readiness, ReadyArrivesOnlyOnceThePortsAccept) {
  REQUIRE_PRIVATE_NETNS();
  NotifySocket notify;
  const std::string release = "/tmp/agent-release-" + std::to_string(::getpid());
  std::remove(release.c_str());
  Agent agent({{"PATH", FakeIpsetDir({{"FAKE_IPSET_HOLD_ON", "create"}, {"FAKE_IPSET_HOLD_UNTIL", release}}) +
                            ":/usr/bin:/bin"},
               {"NOTIFY_SOCKET", notify.Path()},
               {"METRICS_LISTEN", kMetricsListen}});
  EXPECT_EQ(notify.Receive(500ms), "");
  EXPECT_FALSE(Accepts(agent.Port()));

  notify.Fill();
  std::ofstream(release).put('\n');
  EXPECT_TRUE(agent.Process().WaitForStdout("Agent listening on 127.0.0.1:8096\n", 10s));
  bool both = false;
  for (int i = 0; i < 1000 && !both && !agent.Process().Wait(0ms); ++i) {
    both = Accepts(agent.Port()) && Accepts(kMetricsPort);
    if (!both) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(both) << "the ports do not accept while the notice waits: it was sent first";
  notify.Drain();
  EXPECT_EQ(notify.Receive(10s), "READY=1");
  EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/", "", {{"X-Api-Key", "k"}}).status, 200);
  EXPECT_EQ(Http(kMetricsPort, "GET", "/metrics").status, 200);
  EXPECT_EQ(notify.Receive(200ms), "") << "more than one notice";
  std::remove(release.c_str());
}

}  // namespace
