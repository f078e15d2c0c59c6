// HTTPS on the real binary, with a CA the test makes: curl over TLS, the
// peers that are refused (wrong CA, plain HTTP, client certificates), the
// key check, access log and key warning as over plain HTTP, and the start-up
// refusals of the TLS files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/harness.hpp"
#include "support/certs.hpp"
#include "support/netns.hpp"
#include "support/table.hpp"

namespace {

// Starts real agent processes with freshly issued certificates and judges them from outside, by
// curl's two statuses, the agent's two output streams and the ipset sets. In the Https tests
// start() must come first, since agent_ is null until then; after it, trustCa(), identity() and
// key() build option strings that curl() puts into one shell command. The start-up refusals skip
// the fixture and make their own PKI and agent, because there the process has to exit instead of
// becoming ready.
struct CurlResult {
  int exit = -1;   // curl's exit status: 0, or 35 (handshake), 56 (receive), 60 (server certificate)
  int status = 0;  // the HTTP status, 0 without a reply
  std::string body;
};

// One curl run against the agent's port over HTTPS (or scheme as given).
CurlResult curl(int port, const std::string& options, const std::string& target,
                const std::string& scheme = "https") {
  // The name depends on the process id alone, so every run in this process uses the same file;
  // runs have to follow one another, not overlap.
  const std::string bodyFile = "/tmp/agent-curl-" + std::to_string(::getpid());
  // The body goes to the file, so the shell's output is just the HTTP status and then curl's exit
  // status from the echo: "204 0" for a served POST, "000 60" when curl rejects the server's
  // certificate. The "000" reads as 0.
  std::istringstream out(Sh("curl -sS --max-time 10 -o " + bodyFile + " -w '%{http_code}' " + options + " " +
                                scheme + "://127.0.0.1:" + std::to_string(port) + target +
                                " 2>/dev/null; echo \" $?\"",
                            true));
  CurlResult result;
  out >> result.status >> result.exit;
  std::ostringstream body;
  // With a missing or empty file the insertion only sets the stream's fail bit, and str() still
  // gives "".
  body << std::ifstream(bodyFile).rdbuf();
  result.body = body.str();
  // A file left behind would pass for the body of a later run that writes none.
  std::remove(bodyFile.c_str());
  return result;
}

// The single quotes keep the header one shell word, so the value must not hold a single quote
// itself.
std::string key(const std::string& value = "k") { return "-H 'X-Api-Key: " + value + "'"; }

class Https : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_NETNS(); }
  // The server certificate comes from pki_, which is why trustCa() makes curl accept it. With
  // clientCertificates the same CA also becomes the one that client certificates must come from.
  void start(bool clientCertificates = false) {
    const auto server = pki_.Issue("server");
    Env env{{"TLS_CERT_FILE", server.cert}, {"TLS_KEY_FILE", server.key}};
    if (clientCertificates) env["TLS_CLIENT_CA_FILE"] = pki_.CaFile();
    agent_ = std::make_unique<Agent>(env);
    // Without this wait the first curl could find the port still closed and fail with a status
    // unrelated to TLS.
    agent_->WaitReady();
  }
  std::string trustCa() const { return "--cacert " + pki_.CaFile(); }
  // Starts with a space so that it can be appended straight to trustCa(); key() has none, so
  // callers put one before it.
  std::string identity(const CertFiles& files) const {
    return " --cert " + files.cert + " --key " + files.key;
  }
  // Standard output after the announcement and whatever is still coming.
  std::string accessLog() {
    agent_->Process().Drain(300ms);
    const auto& out = agent_->Process().Stdout();
    // Skips the first line. If no newline has come, npos + 1 wraps to 0 and the whole output is
    // returned, so a missing announcement does not hide other text.
    return out.substr(out.find('\n') + 1);
  }

  TestPki pki_;
  TestPki otherPki_;  // a CA nobody trusts
  // Declared last, so the agent is destroyed before the PKIs whose files it was started with.
  std::unique_ptr<Agent> agent_;
};

TEST_F(Https, ServesTheApiWithTheKeyCheckAndTheAccessLog) {
  start();
  EXPECT_EQ(agent_->Process().Stdout(), "Agent listening on 127.0.0.1:8096\n");
  auto added = curl(agent_->Port(), trustCa() + " " + key() + " -X POST --data 10.0.0.7", "/allowed-ip/");
  EXPECT_EQ(added.exit, 0);
  EXPECT_EQ(added.status, 204);
  auto listed = curl(agent_->Port(), trustCa() + " " + key(), "/allowed-ip/");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"addresses":["10.0.0.7"]})");
  // Asks the set itself, so the listing above is not the only witness that the address was stored.
  EXPECT_EQ(SetMembers(agent_->SetName()), std::vector<std::string>{"10.0.0.7"});

  auto refused = curl(agent_->Port(), trustCa() + " " + key("wrong"), "/allowed-ip/");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  // Standard error arrives on its own time, so the line is waited for, not read at once.
  EXPECT_TRUE(agent_->Process().WaitForStderr("WARN: bad or missing API key from 127.0.0.1\n", 5s));

  const std::string log = accessLog();
  // The column bars keep digits elsewhere in a line, in a time for instance, from counting as a
  // status.
  EXPECT_NE(log.find("| 204 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| 401 |"), std::string::npos) << log;
}

// Peers whose handshake fails: nothing reaches the API, nothing is logged,
// and the agent goes on serving.
struct RefusedPeer {
  const char* name;
  bool clientCertificates;
  enum Kind { WrongCa, PlainHttp, NoClientCert, ClientCertFromOtherCa, ExpiredClientCert } kind;
  // 60 is curl's own verdict on the server certificate, 52 a connection closed without a reply.
  int curlExit;
};
PRINT_TABLE_ROW_AS(RefusedPeer, name)

class HttpsRefusal : public Https, public ::testing::WithParamInterface<RefusedPeer> {};

TEST_P(HttpsRefusal, NothingReachesTheApi) {
  const auto& row = GetParam();
  start(row.clientCertificates);
  CurlResult result;
  switch (row.kind) {
    case RefusedPeer::WrongCa:
      result = curl(agent_->Port(), "--cacert " + otherPki_.CaFile() + " " + key(), "/allowed-ip/");
      break;
    case RefusedPeer::PlainHttp:
      result = curl(agent_->Port(), key(), "/allowed-ip/", "http");
      break;
    case RefusedPeer::NoClientCert:
      result = curl(agent_->Port(), trustCa() + " " + key(), "/allowed-ip/");
      break;
    case RefusedPeer::ClientCertFromOtherCa:
      // Same request as a good one except for the issuer; the expired case below keeps the right
      // issuer and changes only the validity.
      result =
          curl(agent_->Port(), trustCa() + identity(otherPki_.Issue("client")) + " " + key(), "/allowed-ip/");
      break;
    case RefusedPeer::ExpiredClientCert:
      result = curl(agent_->Port(), trustCa() + identity(pki_.Issue("old", Validity::Expired)) + " " + key(),
                    "/allowed-ip/");
      break;
  }
  EXPECT_EQ(result.exit, row.curlExit);
  EXPECT_EQ(result.status, 0);
  // Both output checks must come before the good request below, which would add an access log line
  // of its own.
  EXPECT_EQ(accessLog(), "") << "a request that was never received was logged";
  EXPECT_EQ(OwnStderr(*agent_), "");
  // The follow-up request shows that the refusal did not stop the agent; it carries a client
  // certificate only where the agent demands one.
  const std::string good = row.clientCertificates ? identity(pki_.Issue("client")) : "";
  EXPECT_EQ(curl(agent_->Port(), trustCa() + good + " " + key(), "/allowed-ip/").status, 200);
}

// The client certificate rows expect 56, not 35: in TLS 1.3 the client finishes its side of the
// handshake before the server has judged its certificate, so the refusal shows up on the first
// read.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpsRefusal,
    ::testing::Values(RefusedPeer{"WrongCa", false, RefusedPeer::WrongCa, 60},
                      RefusedPeer{"PlainHttp", false, RefusedPeer::PlainHttp, 52},
                      RefusedPeer{"NoClientCertificate", true, RefusedPeer::NoClientCert, 56},
                      RefusedPeer{"ClientCertificateFromAnotherCa", true, RefusedPeer::ClientCertFromOtherCa,
                                  56},
                      RefusedPeer{"ExpiredClientCertificate", true, RefusedPeer::ExpiredClientCert, 56}),
    [](const auto& row) { return std::string(row.param.name); });

// The two requests differ in the key alone, so the 401 shows that a valid certificate does not
// replace it.
TEST_F(Https, AGoodClientCertificateStillNeedsTheKey) {
  start(true);
  const std::string client = identity(pki_.Issue("client"));
  EXPECT_EQ(curl(agent_->Port(), trustCa() + client + " " + key(), "/allowed-ip/").status, 200);
  EXPECT_EQ(curl(agent_->Port(), trustCa() + client + " " + key("wrong"), "/allowed-ip/").status, 401);
}

// Start-up refusals of the TLS files: status 1, one line naming the file.
struct TlsRefusal {
  const char* name;
  // A function, because the table is built before any test has made the PKI whose paths the
  // environment needs.
  std::function<Env(const TestPki&)> env;
  std::string start;  // of the one line; {dir}: the CA's directory
};
PRINT_TABLE_ROW_AS(TlsRefusal, name)

class StartupTlsRefusal : public ::testing::TestWithParam<TlsRefusal> {};

TEST_P(StartupTlsRefusal, ExitsWithOneErrorLine) {
  REQUIRE_PRIVATE_NETNS();
  TestPki pki;
  const auto& row = GetParam();
  Agent agent(row.env(pki));
  ASSERT_EQ(agent.Process().Wait(10s), 1);
  std::string start = row.start;
  // Replaces every {dir}, 5 characters long; the row KeyOfAnotherCertificate has two.
  for (auto at = start.find("{dir}"); at != std::string::npos; at = start.find("{dir}"))
    start.replace(at, 5, pki.Dir());
  const auto& err = agent.Process().Stderr();
  EXPECT_TRUE(err.starts_with(start)) << err;
  // The first newline must be the last character, so there is exactly one line. Empty output would
  // pass here, with npos on both sides; the prefix check above rules it out.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(agent.Process().Stdout(), "");
  const auto names = SetNames();
  // The TLS files have to be refused before start-up creates the ipset set.
  EXPECT_EQ(std::find(names.begin(), names.end(), agent.SetName()), names.end()) << "the set was made";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupTlsRefusal,
    ::testing::Values(
        TlsRefusal{"CertWithoutKey",
                   [](const TestPki& p) {
                     return Env{{"TLS_CERT_FILE", p.Issue("server").cert}, {"TLS_KEY_FILE", ""}};
                   },
                   "ERROR: TLS_CERT_FILE is set but TLS_KEY_FILE is not; set both for TLS, or neither\n"},
        TlsRefusal{
            "KeyMissing",
            [](const TestPki& p) {
              return Env{{"TLS_CERT_FILE", p.Issue("server").cert}, {"TLS_KEY_FILE", p.Dir() + "/none.key"}};
            },
            "ERROR: TLS_KEY_FILE \"{dir}/none.key\": No such file or directory\n"},
        TlsRefusal{
            "KeyOfAnotherCertificate",
            [](const TestPki& p) {
              // Both files exist and are well formed; only the pairing is wrong, as the key
              // belongs to a second certificate.
              return Env{{"TLS_CERT_FILE", p.Issue("server").cert}, {"TLS_KEY_FILE", p.Issue("other").key}};
            },
            "ERROR: TLS_KEY_FILE \"{dir}/other.key\": the key does not match the certificate in "
            "TLS_CERT_FILE \"{dir}/server.crt\"\n"},
        TlsRefusal{"CertExpired",
                   [](const TestPki& p) {
                     // Certificate and key match, so expiry is the only thing left to refuse. The
                     // expected text stops after "20" because the rest of the date varies.
                     auto old = p.Issue("old", Validity::Expired);
                     return Env{{"TLS_CERT_FILE", old.cert}, {"TLS_KEY_FILE", old.key}};
                   },
                   "ERROR: TLS_CERT_FILE \"{dir}/old.crt\": the certificate expired on 20"},
        TlsRefusal{"ClientCaUnreadable",
                   [](const TestPki& p) {
                     auto server = p.Issue("server");
                     // A directory in place of the CA file fails to read even for root, whom
                     // permission bits would not stop.
                     return Env{{"TLS_CERT_FILE", server.cert},
                                {"TLS_KEY_FILE", server.key},
                                {"TLS_CLIENT_CA_FILE", p.Dir()}};
                   },
                   "ERROR: TLS_CLIENT_CA_FILE \"{dir}\": Is a directory\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// Present but empty counts as not set. With all three empty the agent becomes ready and serves,
// whereas the row CertWithoutKey, with only the key empty, exits.
TEST(Startup, EmptyTlsFilesServePlainHttp) {
  REQUIRE_PRIVATE_NETNS();
  Agent agent(Env{{"TLS_CERT_FILE", ""}, {"TLS_KEY_FILE", ""}, {"TLS_CLIENT_CA_FILE", ""}});
  agent.WaitReady();
  EXPECT_EQ(agent.Get("/allowed-ip/").status, 200);
}

}  // namespace
