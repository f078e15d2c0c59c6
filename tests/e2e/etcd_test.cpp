// With ETCD_ENDPOINTS the list is kept in etcd: on the real binary, the API's
// writes are refused with 409 before anything is read or touched, its reads
// are served from the sets, and no sync request is sent. No etcd is needed:
// the endpoint here answers nothing, and the sets stay as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(KeptInEtcd, WritesAreRefusedWith409ReadsAreServedAndNoSyncIsSent) {
  REQUIRE_PRIVATE_NETNS();
  const std::string name = UniqueSetName("etcd");
  Sh("ipset create " + name + " hash:ip && ipset add " + name + " 10.1.2.3");
  Agent agent(Env{{"IPSET_NAME", name},
                  {"ETCD_ENDPOINTS", "http://127.0.0.1:1"},
                  {"ETCD_PREFIX", "/allowlist/"},
                  {"WEB_HOST", "http://127.0.0.1:2"}});
  agent.WaitReady();
  const std::string refusal = "the allow-list is kept in etcd: change it there\n";
  for (const auto& [method, target, body] :
       {std::tuple{"POST", "/allowed-ip/", "10.0.0.1"}, std::tuple{"DELETE", "/allowed-ip/10.1.2.3", ""},
        std::tuple{"PATCH", "/allowed-ip/", "10.0.0.1"},
        std::tuple{"POST", "/allowed-ip/", "not an address"}}) {
    const auto reply = agent.Send(method, target, body);
    EXPECT_EQ(reply.status, 409) << method << " " << target;
    EXPECT_EQ(reply.body, refusal);
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(agent.Get("/allowed-ip/").body, R"({"addresses":["10.1.2.3"]})");
  EXPECT_EQ(agent.Get("/allowed-ip/10.1.2.3").body, "true");
  EXPECT_EQ(SetMembers(name), std::vector<std::string>{"10.1.2.3"});
  // The key check still comes first.
  EXPECT_EQ(Http(agent.Port(), "POST", "/allowed-ip/", "10.0.0.1").status, 401);

  ASSERT_TRUE(agent.Process().WaitForStdout("WARN: etcd unreachable (etcd http://127.0.0.1:1: ", 5s));
  std::this_thread::sleep_for(700ms);  // past the moment a sync request would go out
  agent.Process().Drain(100ms);
  const std::string out = agent.Process().Stdout();
  EXPECT_EQ(out.find("etcd: the allow-list is kept in etcd (ETCD_ENDPOINTS); the sync request is not sent\n"),
            0u)
      << out;
  // Neither a sync warning nor a failed request: only the refused key.
  EXPECT_EQ(agent.Process().Stderr(), "WARN: bad or missing API key from 127.0.0.1\n");
}

// The password's file is refused when others may read it, and the refusal
// never shows the password.
TEST(KeptInEtcd, APasswordFileOpenToOthersRefusesTheStart) {
  REQUIRE_PRIVATE_NETNS();
  const TempDir dir("agent-etcd-password-");
  const auto file = dir / "password";
  std::ofstream(file) << "s3cret-password\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_read);
  Agent agent(Env{{"ETCD_ENDPOINTS", "http://127.0.0.1:1"},
                  {"ETCD_PREFIX", "/allowlist/"},
                  {"ETCD_USER", "agent"},
                  {"ETCD_PASSWORD_FILE", file.string()}});
  EXPECT_EQ(agent.Process().Wait(10s), 1);
  EXPECT_EQ(agent.Process().Stderr(),
            "ERROR: ETCD_PASSWORD_FILE \"" + file.string() +
                "\": others may read or write it (mode 0604); the password must be its "
                "owner's alone\n");
  EXPECT_EQ(agent.Process().Stdout(), "");
}

}  // namespace
