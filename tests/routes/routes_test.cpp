// The allowed-IP routes over a fake of the production sets: what each route
// asks of the sets, in which order, and what the caller and the operator see.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "routes.hpp"
#include "support/capture.hpp"
#include "support/fake_sets.hpp"
#include "support/harness.hpp"
#include "support/table.hpp"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Calls = std::vector<std::string>;

// The agent's engine, chain and routes over a fake, on a free port.
class Api {
 public:
  // Port 0 lets the system choose a free port, which Port() then gives. Listening comes before the
  // thread starts, so the port is known once the constructor returns, and a failure throws while
  // there is no thread to join. Each test declares its FakeSets before the Api, so they outlive
  // the server thread that uses them.
  explicit Api(FakeSets& sets, std::optional<std::uint64_t> replaceBodyLimit = std::nullopt)
      : shared_{.prodSets = sets, .replaceBodyLimit = replaceBodyLimit} {
    setupChain(engine_, "k");
    setupRoutes(engine_, shared_);
    auto listener = engine_.Listen("127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().Text());
    server_ = std::move(*listener);
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
  // Stop has to come first: join waits for Run to return, and a thread still joinable when
  // destroyed would end the process.
  ~Api() {
    server_->Stop();
    thread_.join();
  }

  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    // Sends the same key that the constructor gave to setupChain, so that requests get past the
    // chain to the routes.
    return Http(server_->Port(), method, target, body, {{"X-Api-Key", "k"}});
  }
  int Port() const { return server_->Port(); }

 private:
  // Members are destroyed in reverse order, so the server made by the engine goes before the
  // engine and the shared state it was set up with.
  engine::Engine engine_;
  server shared_;
  std::unique_ptr<engine::Server> server_;
  std::thread thread_;
};

// One PATCH request with what the fake sets must have been asked and what must have been logged. A
// refused body has empty texts and distinct, since nothing may be committed. The two differ on
// repeats: three lines with one repeat are committed as three texts but counted as 2.
struct PatchCase {
  const char* name;
  bool ipv6;
  std::optional<std::size_t> capacity;
  std::string body;
  int status;
  Calls calls;                                  // what the route asked of the sets
  std::vector<std::vector<std::string>> texts;  // committed, by family
  std::vector<std::size_t> distinct;            // counted, by family
  const char* warning;                          // on standard output; "" none
  bool parseError;                              // a parse-error line on standard error
};
PRINT_TABLE_ROW_AS(PatchCase, name)

const PatchCase kPatchCases[] = {
    {"lines, a repeat among them", false, std::nullopt, "10.0.0.1\n10.0.0.2\n10.0.0.1", 204,
     Calls{"prepare", "commit"}, {{"10.0.0.1", "10.0.0.2", "10.0.0.1"}}, {2}, "", false},
    {"IPv6 lines to the second family, in their canonical form", true, std::nullopt,
     "10.0.0.1\n2001:DB8:0::1\n2001:db8::1", 204, Calls{"prepare", "commit"},
     {{"10.0.0.1"}, {"2001:db8::1", "2001:db8::1"}}, {1, 1}, "", false},
    {"a bad third line: prepared, dropped, nothing committed", false, std::nullopt, "10.0.0.1\n10.0.0.2\nzzz",
     400, Calls{"prepare", "drop"}, {}, {}, "WARN: bad ip zzz in PATCH /allowed-ip from 127.0.0.1\n", true},
    {"an empty body is one empty line", false, std::nullopt, "", 400, Calls{"prepare", "drop"}, {}, {},
     "WARN: bad ip  in PATCH /allowed-ip from 127.0.0.1\n", true},
    {"a final line end leaves an empty last line", false, std::nullopt, "10.0.0.1\n", 400,
     Calls{"prepare", "drop"}, {}, {}, "WARN: bad ip  in PATCH /allowed-ip from 127.0.0.1\n", true},
    {"IPv6 with IPv6 off: refused without a parse error", false, std::nullopt, "10.0.0.1\n2001:db8::1", 400,
     Calls{"prepare", "drop"}, {}, {}, "WARN: bad ip 2001:db8::1 in PATCH /allowed-ip from 127.0.0.1\n", false},
    {"over the capacity: nothing prepared", false, 2, "10.0.0.1\n10.0.0.2\n10.0.0.3", 507, Calls{}, {}, {},
     "WARN: 3 addresses in PATCH /allowed-ip from 127.0.0.1 exceed the set's capacity of 2\n", false},
    {"repeats don't count toward the capacity", false, 2, "10.0.0.1\n10.0.0.2\n10.0.0.1", 204,
     Calls{"prepare", "commit"}, {{"10.0.0.1", "10.0.0.2", "10.0.0.1"}}, {2}, "", false},
    {"bad lines count toward the capacity, before they are judged", false, 2, "a\nb\nc", 507, Calls{}, {}, {},
     "WARN: 3 addresses in PATCH /allowed-ip from 127.0.0.1 exceed the set's capacity of 2\n", false},
};

class Patch : public testing::TestWithParam<PatchCase> {};

// Sends one body through the real engine and compares the reply, the calls the fake recorded and
// both output streams. The capacity is judged before anything is prepared, so a 507 leaves no
// calls, while a bad address is found after the prepare and shows as a drop.
TEST_P(Patch, ParsesOnceThenPreparesJudgesAndCommits) {
  const PatchCase& c = GetParam();
  FakeSets sets(c.ipv6, c.capacity);
  Api api(sets);
  // Started after the Api, so that output from its set-up is not counted with the request's.
  const CapturedFd out(1), err(2);
  const HttpReply reply = api.Call("PATCH", "/allowed-ip/", c.body);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, "");
  // Compares the order too: a commit before the prepare, or a drop after a commit, would fail
  // here.
  EXPECT_THAT(sets.Calls(), ElementsAreArray(c.calls));
  const auto committed = sets.Committed();
  // Must stop the test on a mismatch, because the loop below uses the same index on the expected
  // lists.
  ASSERT_EQ(committed.size(), c.texts.size());
  for (std::size_t f = 0; f < committed.size(); ++f) {
    EXPECT_EQ(committed[f].addresses.Family(), f == 0 ? IpFamily::V4 : IpFamily::V6);
    // The texts are the canonical forms in the body's order with repeats kept, so 2001:DB8:0::1
    // and 2001:db8::1 arrive as the same text twice.
    EXPECT_EQ(committed[f].addresses.Texts(), c.texts[f]);
    EXPECT_EQ(committed[f].distinct, c.distinct[f]);
  }
  if (*c.warning != '\0') {
    // Waits, because the reply can reach the client before the warning has been read from the
    // captured output. The count then makes sure that one request warns only once.
    EXPECT_TRUE(out.WaitFor(c.warning)) << out.Text();
    EXPECT_EQ(Count(out.Text(), "WARN:"), 1);
  } else {
    EXPECT_EQ(Count(out.Text(), "WARN:"), 0) << out.Text();
  }
  // An IPv6 address refused because IPv6 is off is well formed, so it gives a 400 and a warning
  // but no parse error.
  EXPECT_EQ(Count(err.Text(), "ParseAddr("), c.parseError ? 1 : 0) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(Table, Patch, testing::ValuesIn(kPatchCases));

// A failure of the sets is a fault: 500, and the replace is not half done.
TEST(Routes, ASetsFailureIsAFault) {
  // IPv6 is on, so that the IPv6 address in the add case reaches the sets instead of being refused
  // with a 400.
  FakeSets sets(true);
  Api api(sets);
  const CapturedFd err(2);
  const struct {
    const char* failing;
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"list", "GET", "/allowed-ip/", ""},
      {"has", "GET", "/allowed-ip/10.0.0.1", ""},
      {"add", "POST", "/allowed-ip/", "2001:db8::1"},
      {"remove", "DELETE", "/allowed-ip/10.0.0.1", ""},
      {"prepare", "PATCH", "/allowed-ip/", "10.0.0.1"},
      {"commit", "PATCH", "/allowed-ip/", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Arms a failure of the named operation just before the request that uses it. The text carries
    // the operation's name, so the wait below can't be satisfied by the message of an earlier
    // case.
    sets.FailNext(c.failing, std::string("the sets failed at ") + c.failing);
    EXPECT_EQ(api.Call(c.method, c.target, c.body).status, 500);
    EXPECT_TRUE(err.WaitFor(std::string("the sets failed at ") + c.failing));
  }
  // Checked after all the cases: neither the failed add nor the failed prepare or commit may have
  // left a member behind.
  EXPECT_EQ(sets.Members(IpFamily::V4), std::set<std::string>{});
  EXPECT_EQ(sets.Members(IpFamily::V6), std::set<std::string>{});
}

// The single-address routes hand the parsed address to its own family.
TEST(Routes, OneAddressGoesToItsFamily) {
  FakeSets sets(true);
  Api api(sets);
  EXPECT_EQ(api.Call("POST", "/allowed-ip/", "2001:DB8::1").status, 204);
  EXPECT_EQ(api.Call("POST", "/allowed-ip/", "10.0.0.1").status, 204);
  // A different spelling of the address added above, which is found because both are reduced to
  // 2001:db8::1 before the sets see them.
  EXPECT_EQ(api.Call("GET", "/allowed-ip/2001:db8:0::1").body, "true");
  EXPECT_EQ(api.Call("DELETE", "/allowed-ip/10.0.0.1").status, 204);
  EXPECT_EQ(api.Call("GET", "/allowed-ip/").body, R"({"addresses":["2001:db8::1"]})");
  // The recorded calls carry the canonical text, and each request led to exactly one call, in the
  // order sent.
  EXPECT_THAT(sets.Calls(), ElementsAreArray(Calls{"add 2001:db8::1", "add 10.0.0.1", "has 2001:db8::1",
                                                   "remove 10.0.0.1", "list"}));
}

// The PATCH body's limit follows IPSET_MAXELEM: 40 bytes an address, never
// under the engine's 8 MiB; without it, the engine's limit alone.
TEST(Routes, ReplaceBodyLimitFollowsTheCapacity) {
  constexpr std::uint64_t kEngine = 8u << 20;
  EXPECT_EQ(ReplaceBodyLimit(std::nullopt), std::nullopt);
  EXPECT_EQ(ReplaceBodyLimit(1), kEngine);
  // 65,536 addresses at 40 bytes come to 2,621,440, which is under 8,388,608, so the engine's
  // limit holds. One million is the first case here to go past it.
  EXPECT_EQ(ReplaceBodyLimit(65'536), kEngine);
  EXPECT_EQ(ReplaceBodyLimit(1'000'000), 40'000'000u);
  // The largest 32-bit capacity: the product does not fit in 32 bits, so the multiplication has to
  // be done in 64.
  EXPECT_EQ(ReplaceBodyLimit(4'294'967'295u), 171'798'691'800u);
}

// One request of a declared length against the route's limit. A 413 must come from the declared
// length alone, since no body is sent in those cases.
struct BodyLimitCase {
  const char* name;
  std::optional<std::uint64_t> limit;  // the PATCH route's, as IPSET_MAXELEM gives it
  const char* method;
  std::uint64_t declared;  // the body's declared length; sent only when it is taken
  int status;
  const char* noted;  // what the access records say of a 413; "" nothing
};
PRINT_TABLE_ROW_AS(BodyLimitCase, name)

constexpr std::uint64_t kOver8MiB = (8u << 20) + 1;
// The larger limit is 10,485,760 bytes, so a body of 8,388,609 lies between the two limits: PATCH
// takes it and POST does not. Only a refusal by the route's own limit names that limit in the
// access records.
const BodyLimitCase kBodyLimitCases[] = {
    {"without IPSET_MAXELEM: 8 MiB, unnamed", std::nullopt, "PATCH", kOver8MiB, 413, ""},
    {"with it: a longer PATCH body is read", 10u << 20, "PATCH", kOver8MiB, 204, ""},
    {"with it: past its own limit, named", 10u << 20, "PATCH", (10u << 20) + 1, 413,
     "Error #01: http: request body too large: the limit is 10485760 bytes\n"},
    {"with it: the other routes keep 8 MiB", 10u << 20, "POST", kOver8MiB, 413, ""},
};

class BodyLimit : public testing::TestWithParam<BodyLimitCase> {};

// Writes the request by hand, because the declared length must be free to differ from what is
// sent.
TEST_P(BodyLimit, PatchTakesWhatTheSetHolds) {
  const BodyLimitCase& c = GetParam();
  FakeSets sets;
  Api api(sets, c.limit);
  const CapturedFd out(1);
  std::string head = std::string(c.method) + " /allowed-ip/ HTTP/1.1\r\nHost: a\r\nX-Api-Key: k\r\n" +
                     "Connection: close\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n";
  if (c.status != 413) {
    // Good lines to the exact length, the last one as long as it must be.
    static const char* const kOfLength[] = {"1.0.0.1",        "10.0.0.1",        "10.0.0.10",
                                            "10.0.0.100",     "10.0.10.100",     "10.0.100.100",
                                            "10.100.100.100", "100.100.100.10", "100.100.100.100"};
    // The body has to be valid line by line and match Content-Length exactly. It repeats one
    // address for nearly all its length, and the fake sets were given no capacity, so only the
    // body limit can refuse it.
    std::string body;
    body.reserve(c.declared);
    while (c.declared - body.size() > 15) body += "10.0.0.1\n";
    // For 8,388,609 bytes the loop stops after 932,066 lines of 9 bytes with 15 left, so index 8
    // picks 100.100.100.100. It gets no line end, which would leave an empty last line and a 400.
    body += kOfLength[c.declared - body.size() - 7];
    ASSERT_EQ(body.size(), c.declared);
    head += body;
  }
  const HttpReply reply = RawHttp(api.Port(), head);
  EXPECT_EQ(reply.status, c.status);
  // The access record is awaited before the check for "Error #", so that a count of zero is not
  // just the result of looking before anything was logged.
  EXPECT_TRUE(out.WaitFor(" | " + std::to_string(c.status) + " |", 2)) << out.Text();
  if (*c.noted != '\0') {
    EXPECT_TRUE(out.WaitFor(c.noted, 2)) << out.Text();
  } else {
    EXPECT_EQ(Count(out.Text(), "Error #"), 0) << out.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BodyLimit, testing::ValuesIn(kBodyLimitCases));

}  // namespace
