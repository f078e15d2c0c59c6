// HTTPS targets: certificates checked against the trusted CAs (a test CA made
// with the openssl tool, trusted through SSL_CERT_FILE or SSL_CERT_DIR) and
// the time limit on a TLS handshake that never completes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/process.hpp"
#include "sync.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Answers 200 to every request that completes a TLS handshake, and prints
// "REQUEST <request line>" for it; prints its port first.
constexpr const char* kTlsServerScript = R"PY(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                data += chunk
            print("REQUEST", data.split(b"\r\n")[0].decode(), flush=True)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        print("HANDSHAKE FAILED", flush=True)
)PY";

void runTool(std::vector<std::string> argv) {
  ChildProcess tool(argv, CurrentEnvironment());
  const auto status = tool.Wait(60s);
  if (status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + tool.Stderr());
}

// Two test CAs; a server certificate from CA "a" valid for 127.0.0.1 only;
// CA "a" also as a hashed certificate directory. Removed after the suite.
struct TestPki {
  fs::path dir;
  fs::path caA, caB, caADir, serverCert, serverKey;

  TestPki() {
    std::string pattern = (fs::temp_directory_path() / "sync-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    const std::string openssl = "/usr/bin/openssl";
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    auto makeCa = [&](const std::string& name) {
      std::vector<std::string> argv{openssl, "req", "-x509"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(),
                  {"-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string(),
                   "-subj", "/CN=Sync Test CA " + name, "-days", "2"});
      runTool(argv);
      return dir / (name + ".crt");
    };
    caA = makeCa("a");
    caB = makeCa("b");

    serverKey = dir / "server.key";
    serverCert = dir / "server.crt";
    std::vector<std::string> request{openssl, "req"};
    request.insert(request.end(), ec.begin(), ec.end());
    request.insert(request.end(), {"-keyout", serverKey.string(), "-out", (dir / "server.csr").string(),
                                   "-subj", "/CN=sync test server"});
    runTool(request);
    const fs::path extensions = dir / "server.ext";
    {
      std::FILE* file = std::fopen(extensions.c_str(), "w");
      if (file == nullptr) throw std::runtime_error("cannot write " + extensions.string());
      std::fputs("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", file);
      std::fclose(file);
    }
    runTool({openssl, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", caA.string(), "-CAkey",
             (dir / "a.key").string(), "-CAcreateserial", "-out", serverCert.string(), "-days", "2",
             "-extfile", extensions.string()});

    caADir = dir / "trusted";
    fs::create_directory(caADir);
    fs::copy_file(caA, caADir / "a.crt");
    runTool({openssl, "rehash", caADir.string()});
  }
  ~TestPki() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

class SyncTlsTest : public SyncTest {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }
  static std::unique_ptr<TestPki> pki_;
};
std::unique_ptr<TestPki> SyncTlsTest::pki_;

TEST_F(SyncTlsTest, CertificatesAreVerifiedAgainstTheTrustedCas) {
  struct Case {
    const char* name;
    fs::path TestPki::*certFile;  // SSL_CERT_FILE, if any
    fs::path TestPki::*certDir;   // SSL_CERT_DIR, if any
    const char* host;
    bool trusted;
  };
  const Case cases[] = {
      {"test CA through SSL_CERT_FILE", &TestPki::caA, nullptr, "127.0.0.1", true},
      {"test CA through SSL_CERT_DIR", nullptr, &TestPki::caADir, "127.0.0.1", true},
      {"system CAs only", nullptr, nullptr, "127.0.0.1", false},
      {"certificate from another CA", &TestPki::caB, nullptr, "127.0.0.1", false},
      {"host name not in the certificate", &TestPki::caA, nullptr, "localhost", false},
  };
  ChildProcess server(
      {"/usr/bin/python3", "-c", kTlsServerScript, pki_->serverCert.string(), pki_->serverKey.string()},
      CurrentEnvironment());
  ASSERT_TRUE(server.WaitForStdout("\n", 20s)) << server.Stderr();
  const std::string port = server.Stdout().substr(0, server.Stdout().find('\n'));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    if (c.certFile != nullptr) SetEnv("SSL_CERT_FILE", ((*pki_).*c.certFile).string());
    if (c.certDir != nullptr) SetEnv("SSL_CERT_DIR", ((*pki_).*c.certDir).string());
    const std::string origin = std::string("https://") + c.host + ":" + port;

    const Outcome outcome = Sync(origin);
    EXPECT_EQ(outcome.stderrText, "");
    if (c.trusted) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
      EXPECT_TRUE(server.WaitForStdout("REQUEST POST /agent/sync HTTP/1.1\n", 10s)) << server.Stdout();
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_THAT(outcome.result.error().Text(), HasSubstr("Post \"" + origin + "/agent/sync\": "));
      EXPECT_THAT(outcome.result.error().Text(), HasSubstr("certificate"));
    }
  }
  server.Drain(200ms);
  std::size_t requests = 0;
  for (std::size_t at = 0; (at = server.Stdout().find("REQUEST POST", at)) != std::string::npos; ++at)
    ++requests;
  EXPECT_EQ(requests, 2u) << "only trusted exchanges send their request:\n" << server.Stdout();
}

// A server that accepts the connection but never answers the handshake: the
// exchange gives up after the 10 s handshake limit instead of waiting on.
TEST_F(SyncTlsTest, StalledHandshakeTimesOut) {
  TestHttpServer silent([](const ReceivedRequest&) { return StatusReply(200); });
  const std::string origin = "https://127.0.0.1:" + std::to_string(silent.Port());
  const Outcome outcome = Sync(origin);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().Text(), "Post \"" + origin + "/agent/sync\": TLS handshake timeout");
  EXPECT_EQ(silent.Connections(), 1);
}

}  // namespace
