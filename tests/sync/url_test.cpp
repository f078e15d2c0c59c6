// The URL checks of the sync request: a WEB_HOST that can't form an http or
// https URL fails the exchange before anything is sent, and a password in the
// URL never reaches the error.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(SyncTest, UnusableUrlFailsNamingItWithThePasswordMasked) {
  struct Case {
    const char* name;
    std::string webHost;  // {port} is a listening server, {closed} a port nobody listens on
    std::vector<std::string> expectedParts;
  };
  const Case cases[] = {
      {"password masked",
       "http://agent:pa55word@127.0.0.1:{closed}/app",
       {"Post \"http://agent:xxxxx@127.0.0.1:{closed}/app/agent/sync\": "}},
      {"no scheme", "127.0.0.1:{port}", {"Post \"127.0.0.1:{port}/agent/sync\": ", "scheme \"\""}},
      {"no scheme, host name first", "localhost:{port}", {"scheme \"localhost\""}},
      {"other scheme", "ftp://127.0.0.1:{port}", {"Post \"ftp://", "scheme \"ftp\""}},
      {"no host", "http://", {"Post \"http:///agent/sync\": ", "no host"}},
      {"one slash only", "http:/127.0.0.1:{port}", {"no host"}},
      {"bad port", "http://127.0.0.1:99999", {"Post \"http://127.0.0.1:99999/agent/sync\": malformed URL: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([](const ReceivedRequest&) { return StatusReply(200); });
    const std::map<std::string, std::string> values{{"{port}", std::to_string(server.Port())},
                                                    {"{closed}", std::to_string(ClosedPort())}};
    const Outcome outcome = Sync(ReplaceAll(c.webHost, values), "k");
    ASSERT_FALSE(outcome.result);
    const std::string& text = outcome.result.error().Text();
    for (const std::string& part : c.expectedParts) EXPECT_THAT(text, HasSubstr(ReplaceAll(part, values)));
    EXPECT_THAT(text, Not(HasSubstr("pa55word")));
    EXPECT_EQ(outcome.stderrText, "") << "a failure is no warning";
    EXPECT_EQ(server.Connections(), 0);
  }
}

}  // namespace
