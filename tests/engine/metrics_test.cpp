// Request counts by route pattern, method and status: what a scrape of the
// engine shows after a mix of requests, matched or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "engine/engine.hpp"
#include "support.hpp"
#include "support/capture.hpp"

namespace {

using namespace enginetest;

TEST(RequestMetrics, CountByPatternMethodAndStatusWithBoundedLabels) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  engine::Engine e;
  e.Group("/allowed-ip").GET("/:ip", [](engine::Context& c) {
    c.Data(c.Param("ip") == "bad" ? 400 : 200, "text/plain", "");
  });
  e.POST("/fault", [](engine::Context& c) { c.Fail(Error("broken")); });
  {
    TestServer server(e);
    for (const char* request : {
             "GET /allowed-ip/10.0.0.1",  // two addresses, one pattern
             "GET /allowed-ip/10.0.0.2",
             "GET /allowed-ip/bad",
             "POST /fault",                // a fault is counted as its 500
             "GET /allowed-ip/10.0.0.1/",  // the trailing-slash redirect matches no route
             "GET /nowhere",
             "BREW /nowhere",  // an invented method adds no label value
             "MKCOL /x",
         }) {
      ASSERT_TRUE(Exchange(server.Port(), std::string(request) + " HTTP/1.1\r\nHost: a\r\n\r\n")) << request;
    }
  }  // every connection has ended, so every reply is counted
  metrics::Writer w;
  e.WriteMetrics(w);
  EXPECT_EQ(LinesStarting(w.Text(), "agent_http_requests_total{"),
            (std::set<std::string>{
                R"(agent_http_requests_total{route="/allowed-ip/:ip",method="GET",status="200"} 2)",
                R"(agent_http_requests_total{route="/allowed-ip/:ip",method="GET",status="400"} 1)",
                R"(agent_http_requests_total{route="/fault",method="POST",status="500"} 1)",
                R"(agent_http_requests_total{route="unmatched",method="GET",status="301"} 1)",
                R"(agent_http_requests_total{route="unmatched",method="GET",status="404"} 1)",
                R"(agent_http_requests_total{route="unmatched",method="other",status="404"} 2)",
            }))
      << w.Text();
  EXPECT_EQ(LinesStarting(w.Text(), "agent_http_request_duration_seconds_count{"),
            (std::set<std::string>{
                R"(agent_http_request_duration_seconds_count{route="/allowed-ip/:ip",method="GET"} 3)",
                R"(agent_http_request_duration_seconds_count{route="/fault",method="POST"} 1)",
                R"(agent_http_request_duration_seconds_count{route="unmatched",method="GET"} 2)",
                R"(agent_http_request_duration_seconds_count{route="unmatched",method="other"} 2)",
            }));
}

}  // namespace
