// Many clients changing the production set at once against the real tool,
// with replacements between their changes: every request answered, no list
// ever partly replaced, no temporary set left, single changes made after the
// last replacement kept on top of it, and no deadlock. STORM_WORKERS and
// STORM_CYCLES scale it (make stress runs thousands of requests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "support/harness.hpp"
#include "support/netns.hpp"
#include "util.hpp"

namespace {

int envCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Ends the process when the storm has not finished in time: a deadlocked
// agent would otherwise hang the run until the test time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            WriteErr("Storm: DEADLOCK: the storm did not finish in time\n");
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(Storm, ConcurrentChangesEndExactlyAsExpected) {
  REQUIRE_PRIVATE_NETNS();
  const int workers = envCount("STORM_WORKERS", 4);
  const int cycles = envCount("STORM_CYCLES", 15);
  Agent agent;
  agent.WaitReady();
  const auto a = AddressRange("10.1.0.", 20);
  const auto b = AddressRange("10.2.0.", 20);
  const std::set<std::string> aSet(a.begin(), a.end()), bSet(b.begin(), b.end());
  ASSERT_EQ(agent.Send("PATCH", "/allowed-ip/", JoinLines(a)).status, 204);

  std::atomic<bool> stop{false}, patching{true};
  std::atomic<int> failures{0}, mixed{0}, requests{0}, patches{0};
  auto count = [&](bool ok) {
    ++requests;
    if (!ok) ++failures;
  };
  // The agent's access log must be read, or it blocks once the pipe is full.
  std::thread drainer([&] {
    while (!stop) agent.Process().Drain(std::chrono::milliseconds(50));
  });
  {
    Watchdog watchdog(std::chrono::seconds(240));
    std::vector<std::thread> threads;
    const int rounds = std::max(4, cycles / 3);
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        count(agent.Send("PATCH", "/allowed-ip/", JoinLines(i % 2 == 0 ? b : a)).status == 204);
        ++patches;
      }
      patching = false;
    });
    threads.emplace_back([&] {
      while (patching) {
        auto r = agent.Get("/allowed-ip/");
        count(r.status == 200);
        std::set<std::string> listed;
        for (const auto& ip : AddressesOf(r.body))
          if (!ip.starts_with("10.3.") && !ip.starts_with("10.4.")) listed.insert(ip);
        if (listed != aSet && listed != bSet) ++mixed;
      }
    });
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < cycles; ++i) {
          const std::string ip = "10.3." + std::to_string(w) + "." + std::to_string(i % 250 + 1);
          count(agent.Send("POST", "/allowed-ip/", ip).status == 204);
          count(agent.Get("/allowed-ip/" + ip).status == 200);
          count(agent.Send("DELETE", "/allowed-ip/" + ip).status == 204);
        }
        // Kept only once no replacement can undo them.
        while (patching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count(agent.Send("POST", "/allowed-ip/", "10.4.0." + std::to_string(w + 1)).status == 204);
      });
    }
    for (auto& t : threads) t.join();
  }
  const auto& lastList = (patches % 2 == 1) ? b : a;
  count(agent.Send("DELETE", "/allowed-ip/" + lastList.front()).status == 204);
  stop = true;
  drainer.join();

  EXPECT_EQ(failures, 0) << "of " << requests << " requests";
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(TemporarySets(), std::vector<std::string>{});
  std::set<std::string> expected(lastList.begin() + 1, lastList.end());
  for (int w = 0; w < workers; ++w) expected.insert("10.4.0." + std::to_string(w + 1));
  auto members = SetMembers(agent.SetName());
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), expected);
  WriteOut("Storm: " + std::to_string(requests) + " requests (" + std::to_string(patches) +
           " replacements, " + std::to_string(workers) + " workers), " + std::to_string(failures) +
           " failed\n");
}

}  // namespace
