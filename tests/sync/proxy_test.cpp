// Proxy selection for the sync request: the choice from the environment,
// and requests that reach a loopback proxy fixture or go direct. Host names
// such as webapp.test are never resolved: the proxy answers for them.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sync/proxy.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using websync::proxyForTarget;

using EnvList = std::vector<std::pair<const char*, std::string>>;

void clearProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
    ::unsetenv(name);
}

TEST_F(SyncTest, ProxyChoiceFollowsTheEnvironment) {
  struct Case {
    const char* name;
    EnvList env;
    const char* target;    // scheme://host:port
    std::string expected;  // "" means direct
  };
  const std::string p = "http://proxy.example:3128";
  const EnvList viaP{{"HTTP_PROXY", p}, {"HTTPS_PROXY", p}};
  auto noProxy = [&](const char* list) {
    EnvList env = viaP;
    env.emplace_back("NO_PROXY", list);
    return env;
  };
  // clang-format off
  const Case cases[] = {
      {"nothing set", {}, "http://webapp.test:80", ""},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://up:1"}}, "http://webapp.test:80", "http://up:1"},
      {"http_proxy in lower case", {{"http_proxy", "http://low:1"}}, "http://webapp.test:80", "http://low:1"},
      {"upper case first", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://webapp.test:80", "http://up:1"},
      {"an empty variable counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       "http://webapp.test:80", "http://low:1"},
      {"HTTPS_PROXY for https", {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://secure:1"}},
       "https://webapp.test:443", "http://secure:1"},
      {"https_proxy in lower case", {{"https_proxy", "http://low:1"}}, "https://webapp.test:443", "http://low:1"},
      {"HTTP_PROXY does not serve https", {{"HTTP_PROXY", "http://plain:1"}}, "https://webapp.test:443", ""},
      {"HTTPS_PROXY does not serve http", {{"HTTPS_PROXY", "http://secure:1"}}, "http://webapp.test:80", ""},
      {"localhost", viaP, "http://localhost:80", ""},
      {"localhost in capitals", viaP, "https://LocalHost:443", ""},
      {"127.0.0.1", viaP, "http://127.0.0.1:8080", ""},
      {"anywhere in 127.0.0.0/8", viaP, "http://127.200.3.4:80", ""},
      {"::1", viaP, "https://[::1]:443", ""},
      {"IPv4-mapped loopback", viaP, "http://[::ffff:127.0.0.1]:80", ""},
      {"a name that only starts with localhost", viaP, "http://localhost.example:80", p},
      {"another address", viaP, "http://10.0.0.1:80", p},
      {"NO_PROXY name", noProxy("webapp.test"), "http://webapp.test:80", ""},
      {"no_proxy in lower case", {{"HTTP_PROXY", p}, {"no_proxy", "webapp.test"}}, "http://webapp.test:80", ""},
      {"NO_PROXY upper case first", {{"HTTP_PROXY", p}, {"NO_PROXY", "other.test"}, {"no_proxy", "webapp.test"}},
       "http://webapp.test:80", p},
      {"names compare without case", noProxy("WebApp.TEST"), "http://webapp.Test:80", ""},
      {"a domain covers its subdomains", noProxy("test"), "http://webapp.test:80", ""},
      {"only whole labels", noProxy("app.test"), "http://webapp.test:80", p},
      {"leading dot: not the domain itself", noProxy(".webapp.test"), "http://webapp.test:80", p},
      {"leading dot: its subdomains", noProxy(".webapp.test"), "http://api.webapp.test:80", ""},
      {"leading star and dot", noProxy("*.test"), "http://webapp.test:80", ""},
      {"a list with blanks", noProxy(" other.example , webapp.test "), "http://webapp.test:80", ""},
      {"port given: another port", noProxy("webapp.test:8080"), "http://webapp.test:80", p},
      {"port given: that port", noProxy("webapp.test:8080"), "http://webapp.test:8080", ""},
      {"star", noProxy("*"), "https://webapp.test:443", ""},
      {"an address", noProxy("192.0.2.7"), "http://192.0.2.7:80", ""},
      {"another address", noProxy("192.0.2.7"), "http://192.0.2.8:80", p},
      {"inside an address prefix", noProxy("192.0.2.0/24"), "http://192.0.2.99:80", ""},
      {"outside an address prefix", noProxy("192.0.2.0/24"), "http://192.0.3.1:80", p},
      {"inside an IPv6 prefix", noProxy("2001:db8::/32"), "https://[2001:db8::5]:443", ""},
      {"IPv6 address with port", noProxy("[2001:db8::5]:443"), "https://[2001:db8::5]:443", ""},
      {"a name does not match an address", noProxy("webapp.test"), "http://192.0.2.7:80", p},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearProxyEnv();
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    const std::string_view target(c.target);
    const std::size_t hostStart = target.find("://") + 3;
    const std::size_t portStart = target.rfind(':') + 1;
    EXPECT_EQ(proxyForTarget(target.substr(0, hostStart - 3),
                             target.substr(hostStart, portStart - 1 - hostStart), target.substr(portStart)),
              c.expected);
  }
}

// A proxy that answers every proxied request itself with 200 and refuses
// tunnels, so nothing it is asked for is ever looked up or contacted.
Reply answerAsProxy(const ReceivedRequest& request) {
  return StatusReply(request.method == "CONNECT" ? 403 : 200);
}

TEST_F(SyncTest, RequestsGoThroughTheProxyOrDirect) {
  struct Case {
    const char* name;
    EnvList env;                // {proxy} is the proxy fixture
    std::string webHost;        // {origin} and {port} are the origin server
    std::string proxiedTarget;  // what the proxy receives; empty when direct
  };
  const Case cases[] = {
      {"a name through HTTP_PROXY",
       {{"HTTP_PROXY", "{proxy}"}},
       "http://webapp.test",
       "http://webapp.test/agent/sync"},
      {"a name through http_proxy",
       {{"http_proxy", "{proxy}"}},
       "http://webapp.test:8080/app",
       "http://webapp.test:8080/app/agent/sync"},
      {"127.0.0.1 goes direct", {{"HTTP_PROXY", "{proxy}"}}, "{origin}", ""},
      {"localhost goes direct", {{"HTTP_PROXY", "{proxy}"}}, "http://localhost:{port}", ""},
      // Names under .localhost reach loopback without a lookup, so one can
      // stand for a host of the web application's own that goes direct.
      {"a name not listed in NO_PROXY is proxied",
       {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "other.test"}},
       "http://webapp.localhost:{port}",
       "http://webapp.localhost:{port}/agent/sync"},
      {"a name listed in NO_PROXY goes direct",
       {{"HTTP_PROXY", "{proxy}"}, {"NO_PROXY", "other.test,webapp.localhost"}},
       "http://webapp.localhost:{port}",
       ""},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", "{proxy}"}}, "http://webapp.localhost:{port}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer proxy(answerAsProxy);
    TestHttpServer origin([](const ReceivedRequest&) { return StatusReply(200); });
    const std::map<std::string, std::string> values{{"{proxy}", proxy.Origin()},
                                                    {"{origin}", origin.Origin()},
                                                    {"{port}", std::to_string(origin.Port())}};
    clearProxyEnv();
    for (const auto& [name, value] : c.env) SetEnv(name, ReplaceAll(value, values));

    const Outcome outcome = Sync(ReplaceAll(c.webHost, values), "the-key");
    ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
    EXPECT_EQ(outcome.stderrText, "");

    const auto proxied = proxy.Requests();
    const auto direct = origin.Requests();
    const auto& received = c.proxiedTarget.empty() ? direct : proxied;
    EXPECT_EQ(proxied.size(), c.proxiedTarget.empty() ? 0u : 1u);
    EXPECT_EQ(direct.size(), c.proxiedTarget.empty() ? 1u : 0u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target,
              c.proxiedTarget.empty() ? "/agent/sync" : ReplaceAll(c.proxiedTarget, values));
    EXPECT_EQ(received[0].Header("X-Api-Key"), "the-key");
  }
}

TEST_F(SyncTest, ProxyFailuresNameTheProxyAndKeepTheKeyFromIt) {
  struct Case {
    const char* name;
    EnvList env;  // {proxy} is the proxy fixture, {closed} a port nobody listens on
    std::string webHost;
    std::vector<std::string> expectedParts;
    const char* expectedConnect;  // the tunnel the proxy is asked for, if any
  };
  const Case cases[] = {
      {"proxy refuses connections",
       {{"HTTP_PROXY", "http://user:pr0xypass@127.0.0.1:{closed}"}},
       "http://webapp.test",
       {"Post \"http://webapp.test/agent/sync\": through proxy \"http://user:xxxxx@127.0.0.1:{closed}\": ",
        "Connection refused"},
       nullptr},
      {"https: a tunnel through HTTPS_PROXY, refused",
       {{"HTTPS_PROXY", "{proxy}"}, {"HTTP_PROXY", "http://127.0.0.1:{closed}"}},
       "https://webapp.test",
       {"Post \"https://webapp.test/agent/sync\": through proxy \"{proxy}\": ", "403"},
       "webapp.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer proxy(answerAsProxy);
    const std::map<std::string, std::string> values{{"{proxy}", proxy.Origin()},
                                                    {"{closed}", std::to_string(ClosedPort())}};
    clearProxyEnv();
    for (const auto& [name, value] : c.env) SetEnv(name, ReplaceAll(value, values));

    const Outcome outcome = Sync(c.webHost, "the-key");
    ASSERT_FALSE(outcome.result);
    for (const std::string& part : c.expectedParts)
      EXPECT_THAT(outcome.result.error().Text(), HasSubstr(ReplaceAll(part, values)));
    EXPECT_THAT(outcome.result.error().Text(), Not(HasSubstr("pr0xypass")));
    EXPECT_EQ(outcome.stderrText, "");

    const auto requests = proxy.Requests();
    if (c.expectedConnect == nullptr) {
      EXPECT_EQ(requests.size(), 0u);
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "CONNECT");
      EXPECT_EQ(requests[0].target, c.expectedConnect);
      EXPECT_EQ(requests[0].Header("X-Api-Key"), std::nullopt);
    }
  }
}

}  // namespace
