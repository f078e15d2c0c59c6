// Many requests at once against the real tool: replacements never show a
// partly filled set, nothing deadlocks, no temporary set is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "harness.hpp"
#include "support/netns.hpp"

namespace {

TEST(Concurrency, ReplacesRaceSingleChangesSafely) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();
  const auto a = AddressRange("10.1.0.", 30);
  const auto b = AddressRange("10.2.0.", 30);
  const std::set<std::string> aSet(a.begin(), a.end()), bSet(b.begin(), b.end());
  ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", JoinLines(a)).status, 204);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, mixedLists{0}, lists{0};
  std::thread patcher([&] {
    for (int i = 0; i < 8; ++i) {
      if (agent.Send("PATCH", "/allowed-ip/", JoinLines(i % 2 == 0 ? b : a)).status != 204) ++failures;
    }
    done = true;
  });
  std::vector<std::thread> others;
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&] {
      while (!done) {
        auto r = agent.Get("/allowed-ip/");
        if (r.status != 200) ++failures;
        std::set<std::string> replaced;
        for (const auto& ip : AddressesOf(r.body))
          if (ip.rfind("10.3.", 0) != 0) replaced.insert(ip);
        if (replaced != aSet && replaced != bSet) ++mixedLists;
        ++lists;
      }
    });
    others.emplace_back([&, t] {
      for (int i = 0; !done && i < 400; ++i) {
        const std::string ip = "10.3." + std::to_string(t) + "." + std::to_string(i % 200 + 1);
        if (agent.Send("POST", "/allowed-ip/", ip).status != 204) ++failures;
        if (agent.Get("/allowed-ip/" + ip).status != 200) ++failures;
        if (agent.Send("DELETE", "/allowed-ip/" + ip).status != 204) ++failures;
      }
    });
  }
  // The access log must keep flowing, or a full pipe stalls every request.
  while (!done) agent.Process().Drain(50ms);
  patcher.join();
  for (auto& t : others) t.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixedLists, 0) << "of " << lists << " lists";
  EXPECT_EQ(TemporarySets(), std::vector<std::string>{});

  // The last replace, then single changes on top of it.
  ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", JoinLines(a)).status, 204);
  agent.Send("POST", "/allowed-ip/", "10.4.0.1");
  agent.Send("DELETE", "/allowed-ip/10.1.0.1");
  std::set<std::string> expected(a.begin() + 1, a.end());
  expected.insert("10.4.0.1");
  auto final = SetMembers(agent.SetName());
  EXPECT_EQ(std::set<std::string>(final.begin(), final.end()), expected);
}

}  // namespace
