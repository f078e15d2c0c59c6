// What an ipset run of the real binary inherits: PATH and the C locale,
// nothing of the agent's own environment, its key above all.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

// The environment of each run the fake recorded, one set of NAME=value each.
std::vector<std::set<std::string>> recordedRuns(const std::string& file) {
  std::vector<std::set<std::string>> runs(1);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      runs.emplace_back();
    } else {
      runs.back().insert(line);
    }
  }
  runs.pop_back();  // after the last run's empty line
  return runs;
}

TEST(ToolEnvironment, IsPathAndTheCLocaleOnly) {
  REQUIRE_PRIVATE_NETNS();
  const std::string record = "/tmp/agent-tool-env-" + std::to_string(::getpid());
  std::remove(record.c_str());
  const std::string path = FakeIpsetDir({{"FAKE_IPSET_ENV", record}}) + ":/usr/bin:/bin";
  // The TLS variables are present but empty: the API stays plain HTTP.
  Agent agent({{"PATH", path},
               {"API_KEY", "secret-key-123"},
               {"WEB_HOST", "http://127.0.0.1:9"},
               {"HTTP_PROXY", "http://proxy.invalid:3128"},
               {"https_proxy", "http://proxy.invalid:3128"},
               {"NO_PROXY", "localhost"},
               {"TLS_CERT_FILE", ""},
               {"TLS_KEY_FILE", ""},
               {"TLS_CLIENT_CA_FILE", ""},
               {"LANG", "de_DE.UTF-8"},
               {"LC_ALL", "de_DE.UTF-8"},
               {"HOME", "/root"}});
  agent.WaitReady();
  EXPECT_EQ(agent.Send("POST", "/allowed-ip/", "10.0.0.1").status, 204);

  const auto runs = recordedRuns(record);
  ASSERT_EQ(runs.size(), 2u) << "the start-up's create and the POST's add";
  for (const auto& environment : runs)
    EXPECT_EQ(environment, (std::set<std::string>{"LC_ALL=C", "PATH=" + path}));
  std::remove(record.c_str());
}

}  // namespace
