// The agent's output under many clients at once, each line longer than a pipe
// keeps whole in one write: every line of both streams arrives whole, each
// request's lines exactly once, its two access records next to each other.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/netns.hpp"

namespace {

constexpr int kClients = 16, kRequestsEach = 25;
constexpr std::size_t kAddressSize = 1990;

// The bad address of one request: "c<client>r<request>x" and z up to the
// size, so that a line cut anywhere in it no longer reads as one.
std::string badAddress(int client, int request) {
  std::string text = "c" + std::to_string(client) + "r" + std::to_string(request) + "x";
  return text + std::string(kAddressSize - text.size(), 'z');
}

// Which request a text is the bad address of, if it is one whole.
std::optional<std::string> requestOf(std::string_view text) {
  const std::size_t x = text.find('x');
  if (text.size() != kAddressSize || x == std::string_view::npos) return std::nullopt;
  if (text.find_first_not_of('z', x + 1) != std::string_view::npos) return std::nullopt;
  int client = -1, request = -1;
  if (std::sscanf(std::string(text.substr(0, x + 1)).c_str(), "c%dr%dx", &client, &request) != 2)
    return std::nullopt;
  if (std::string(text) != badAddress(client, request)) return std::nullopt;
  return std::string(text.substr(0, x));
}

// Removes prefix and suffix from text; whether both were there.
bool strip(std::string_view& text, std::string_view prefix, std::string_view suffix = "") {
  if (!text.starts_with(prefix) || !text.ends_with(suffix) || text.size() < prefix.size() + suffix.size())
    return false;
  text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return true;
}

// "WARN: bad ip <a> in GET /allowed-ip/<a> from 127.0.0.1"
std::optional<std::string> warningOf(std::string_view line) {
  if (!strip(line, "WARN: bad ip ", " from 127.0.0.1")) return std::nullopt;
  const std::size_t in = line.find(" in GET /allowed-ip/");
  if (in == std::string_view::npos) return std::nullopt;
  const std::string_view shown = line.substr(0, in), path = line.substr(in + 20);
  return shown == path ? requestOf(shown) : std::nullopt;
}

// "[AGENT] 2026/12/15 - 13:44:20 | 400 |   1.234ms |   127.0.0.1 | GET   "/allowed-ip/<a>""
std::optional<std::string> recordOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t bar = line.find(" | ", at);
    fields.push_back(line.substr(at, bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 3;
  }
  if (fields.size() != 5 || !fields[0].starts_with("[AGENT] ") || fields[0].size() != 29 || fields[1] != "400" ||
      fields[3].find_first_not_of(' ') != fields[3].find("127.0.0.1") || !fields[3].ends_with("127.0.0.1"))
    return std::nullopt;
  std::string_view request = fields[4];
  if (!strip(request, "GET")) return std::nullopt;
  request.remove_prefix(std::min(request.find_first_not_of(' '), request.size()));
  if (!strip(request, "\"/allowed-ip/", "\"")) return std::nullopt;
  return requestOf(request);
}

// "ParseAddr("<a>"): <reason>"
std::optional<std::string> parseErrorOf(std::string_view line) {
  if (!strip(line, "ParseAddr(\"")) return std::nullopt;
  const std::size_t end = line.find("\"): ");
  return end == std::string_view::npos ? std::nullopt : requestOf(line.substr(0, end));
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));  // a last line without its end is kept, and fails
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct Seen {
  int warnings = 0, records = 0, parseErrors = 0;
  std::vector<std::size_t> recordLines;
};

TEST(Concurrency, LongLinesOfManyClientsArriveWholeAndOnce) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent;
  agent.WaitReady();

  std::atomic<bool> stop{false};
  std::atomic<int> wrongAnswers{0};
  // Read as the agent writes, or its writers wait on a full pipe.
  std::thread drainer([&] {
    while (!stop) agent.Process().Drain(std::chrono::milliseconds(20));
  });
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int r = 0; r < kRequestsEach; ++r) {
          try {
            if (agent.Get("/allowed-ip/" + badAddress(c, r)).status != 400) ++wrongAnswers;
          } catch (const std::exception&) {
            ++wrongAnswers;
          }
        }
      });
    }
  }
  stop = true;
  drainer.join();
  // SIGTERM ends the agent with its output written; Wait reads the rest.
  agent.Process().Kill(SIGTERM);
  ASSERT_EQ(agent.Process().Wait(std::chrono::seconds(30)), 128 + SIGTERM) << agent.Process().Stderr();
  EXPECT_EQ(wrongAnswers, 0);

  std::map<std::string, Seen> seen;
  std::vector<std::string> broken;
  auto brokenLine = [&](std::string_view stream, std::string_view line) {
    broken.push_back(std::string(stream) + ": " + std::string(line.substr(0, 100)) + " ... (" +
                     std::to_string(line.size()) + " bytes)");
  };
  const auto out = linesOf(agent.Process().Stdout());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (const auto id = warningOf(out[i])) {
      ++seen[*id].warnings;
    } else if (const auto rid = recordOf(out[i])) {
      ++seen[*rid].records;
      seen[*rid].recordLines.push_back(i);
    } else if (!(i == 0 && out[i].starts_with("Agent listening on "))) {
      brokenLine("stdout", out[i]);
    }
  }
  const std::string err = OwnStderr(agent);
  for (const auto line : linesOf(err)) {
    if (const auto id = parseErrorOf(line)) {
      ++seen[*id].parseErrors;
    } else {
      brokenLine("stderr", line);
    }
  }

  EXPECT_TRUE(broken.empty()) << broken.size() << " lines not whole, the first: " << broken.front();
  EXPECT_EQ(seen.size(), std::size_t{kClients * kRequestsEach});
  int wrong = 0;
  for (const auto& [id, s] : seen) {
    const bool adjacent = s.recordLines.size() == 2 && s.recordLines[1] == s.recordLines[0] + 1;
    if (s.warnings == 1 && s.records == 2 && adjacent && s.parseErrors == 1) continue;
    if (wrong++ < 5)
      ADD_FAILURE() << id << ": " << s.warnings << " warnings, " << s.records << " records"
                    << (s.records == 2 && !adjacent ? " apart" : "") << ", " << s.parseErrors
                    << " parse errors";
  }
  EXPECT_EQ(wrong, 0) << "requests whose lines are not each there once";
}

}  // namespace
