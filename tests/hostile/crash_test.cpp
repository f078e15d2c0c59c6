// The agent killed with SIGKILL at random points of a replacement: the
// production set then holds the old list or the new one, never a mix, and
// the next start adopts it. A temporary set (16 random letters) may remain,
// holding part of the new list or the old list; that is by design, and the
// test names it. CRASH_ITERATIONS scales it (make stress runs many).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "util.hpp"

namespace {

bool subsetOf(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::set<std::string> w(whole.begin(), whole.end());
  return std::all_of(part.begin(), part.end(), [&](const std::string& s) { return w.contains(s); });
}

TEST(CrashSafety, KilledDuringReplaceLeavesOldOrNewList) {
  REQUIRE_PRIVATE_NETNS();
  const char* env = std::getenv("CRASH_ITERATIONS");
  const int iterations = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 4;
  const std::string name = UniqueSetName("crash");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto oldList = sorted(AddressRange("10.5.0.", 60));
  const auto newList = sorted(AddressRange("10.6.0.", 60));
  std::mt19937 random(std::random_device{}());

  int keptOld = 0, tookNew = 0, leftovers = 0;
  for (int i = 0; i < iterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    {
      Agent agent({{"IPSET_NAME", name}});
      agent.WaitReady();
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", JoinLines(oldList)).status, 204);
      // A point anywhere in a replacement of this size, or just after it.
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      std::uniform_int_distribution<long> delayUs(0, took.count() * 6 / 5);
      std::thread patch([&] {
        try {
          agent.Send("PATCH", "/allowed-ip/", JoinLines(newList));
        } catch (const std::exception&) {
          // The agent died under the request: expected.
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
      agent.Process().Kill(SIGKILL);
      agent.Process().Wait(std::chrono::seconds(10));
      patch.join();
    }
    const auto members = SetMembers(name);
    if (members == oldList) {
      ++keptOld;
    } else if (members == newList) {
      ++tookNew;
    } else {
      ADD_FAILURE() << "production set holds a mix of " << members.size() << " members";
    }
    for (const auto& set : TemporarySets()) {
      // A replacement's temporary set, left by the kill.
      ++leftovers;
      const auto content = SetMembers(set);
      EXPECT_TRUE(subsetOf(content, newList) || content == oldList) << set;
      Sh("ipset destroy " + set);
    }

    Agent restarted({{"IPSET_NAME", name}});
    restarted.WaitReady();
    auto listed = restarted.Get("/allowed-ip/");
    ASSERT_EQ(listed.status, 200);
    for (const auto& ip : members) EXPECT_NE(listed.body.find("\"" + ip + "\""), std::string::npos) << ip;
    EXPECT_EQ(SetMembers(name), members);
  }
  Sh("ipset destroy " + name);
  WriteOut("CrashSafety: " + std::to_string(iterations) + " kills: " + std::to_string(keptOld) +
           " kept the old list, " + std::to_string(tookNew) + " had the new list, " +
           std::to_string(leftovers) + " temporary sets left\n");
}

}  // namespace
