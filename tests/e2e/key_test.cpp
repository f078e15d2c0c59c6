// The API-key check on the real binary: which header fields pass, what a
// refused request gets (401, empty body) and what the operator sees.
#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

TEST(ApiKey, FieldsThatPassAndFieldsThatDont) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"API_KEY", "s3cret"}});
  agent.WaitReady();
  struct Case {
    std::string fields;  // header lines, each ending in CRLF
    bool passes;
  };
  const Case cases[] = {
      {"X-Api-Key: s3cret\r\n", true},
      {"x-api-key: s3cret\r\n", true},
      {"X-API-KEY: s3cret\r\n", true},
      {"X-Api-Key: \t s3cret \t\r\n", true},  // surrounding blanks are not part of the value
      {"X-Api-Key: s3cret\r\nX-Api-Key: wrong\r\n", true},
      {"X-Api-Key: wrong\r\nX-Api-Key: s3cret\r\n", false},  // only the first field counts
      {"X-Api-Key: S3cret\r\n", false},
      {"X-Api-Key: s3cre\r\n", false},
      {"X-Api-Key: s3crett\r\n", false},
      {"X-Api-Key:\r\n", false},
      {"", false},
      {"Authorization: s3cret\r\n", false},
  };
  for (const auto& c : cases) {
    for (const std::string target : {"/allowed-ip/", "/no/such/route"}) {
      auto r = RawHttp(agent.Port(),
                       "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + c.fields + "\r\n");
      const int expected = c.passes ? (target == "/allowed-ip/" ? 200 : 404) : 401;
      EXPECT_EQ(r.status, expected) << target << " with " << c.fields;
      if (!c.passes) {
        EXPECT_EQ(r.body, "");
      }
    }
  }
}

TEST(ApiKey, RefusalIsWarnedAndLoggedTwice) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  auto r = Http(agent.Port(), "POST", "/allowed-ip/", "10.0.0.1", {{"X-Api-Key", "wrong"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(agent.Process().WaitForStderr("WARN: bad or missing API key from 127.0.0.1\n", 5s));
  EXPECT_TRUE(agent.Process().WaitForStdout("| 401 |", 5s));
  agent.Process().Drain(200ms);
  const auto& out = agent.Process().Stdout();
  EXPECT_NE(out.find("| 401 |", out.find("| 401 |") + 1), std::string::npos) << out;
  EXPECT_TRUE(SetMembers(agent.SetName()).empty()) << "a refused request changed the set";
}

TEST(ApiKey, EmptyKeySwitchesTheCheckOff) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"API_KEY", ""}});
  agent.WaitReady();
  EXPECT_EQ(Http(agent.Port(), "POST", "/allowed-ip/", "10.0.0.1").status, 204);
  EXPECT_EQ(Http(agent.Port(), "GET", "/allowed-ip/10.0.0.1", "", {{"X-Api-Key", "anything"}}).body, "true");
}

}  // namespace
