// HTTPS targets: certificates checked against exactly the trusted CAs that
// are named (test CAs made with the openssl tool, trusted through
// SSL_CERT_FILE, SSL_CERT_DIR or the system's default), the key kept off a
// redirect to plain http, and the time limit on a TLS handshake that never
// completes.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "support/process.hpp"
#include "sync/sync.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Serves TLS and plain HTTP on one port (a TLS client speaks first, with a
// handshake record) and prints its port first, then for each request
// "REQUEST <scheme> <request line> key=<X-Api-Key or ->". Answers 200, or 307
// to /landing on its own port over http or https for a path that begins with
// /to-http/ or /to-https/.
constexpr const char* kTlsServerScript = R"PY(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
port = listener.getsockname()[1]
print(port, flush=True)
while True:
    connection, _ = listener.accept()
    try:
        secure = connection.recv(1, socket.MSG_PEEK) == b"\x16"
        stream = context.wrap_socket(connection, server_side=True) if secure else connection
        with stream:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = stream.recv(4096)
                if not chunk:
                    break
                data += chunk
            lines = data.decode().split("\r\n")
            key = "-"
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "x-api-key":
                    key = value.strip()
            target = lines[0].split(" ")[1]
            print("REQUEST", "https" if secure else "http", lines[0], "key=" + key, flush=True)
            head = "HTTP/1.1 200 OK\r\n"
            for scheme in ("http", "https"):
                if target.startswith("/to-" + scheme + "/"):
                    head = f"HTTP/1.1 307 X\r\nLocation: {scheme}://127.0.0.1:{port}/landing\r\n"
            stream.sendall((head + "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
    except (OSError, IndexError):
        print("HANDSHAKE FAILED", flush=True)
)PY";

void runTool(std::vector<std::string> argv) {
  ChildProcess tool(argv, CurrentEnvironment());
  const auto status = tool.Wait(60s);
  if (status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + tool.Stderr());
}

// Two test CAs, each also as a hashed certificate directory; a server
// certificate from CA "a" valid for 127.0.0.1 only. Removed after the suite.
struct TestPki {
  fs::path dir;
  fs::path caA, caB, caADir, caBDir, serverCert, serverKey;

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

    caADir = hashedDirectory(caA, dir / "trusted-a");
    caBDir = hashedDirectory(caB, dir / "trusted-b");
  }
  // A directory holding only `ca`, hashed as OpenSSL looks certificates up.
  static fs::path hashedDirectory(const fs::path& ca, const fs::path& directory) {
    fs::create_directories(directory);
    fs::copy_file(ca, directory / ca.filename());
    runTool({"/usr/bin/openssl", "rehash", directory.string()});
    return directory;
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

  void TearDown() override {
    SetSystemCa(nullptr);
    SyncTest::TearDown();
  }

  // What the system trusts by default: nothing, or one CA as libcurl's
  // default bundle and in the hashed default directory.
  static void SetSystemCa(const fs::path* ca) {
    if (!privateSystemCasUnavailableReason().empty()) return;
    for (const auto& entry : fs::directory_iterator(kSystemCaDir)) fs::remove(entry.path());
    if (ca == nullptr) return;
    fs::copy_file(*ca, fs::path(kSystemCaDir) / "ca-certificates.crt");
    TestPki::hashedDirectory(*ca, kSystemCaDir);
  }

  // Runs the TLS server and returns its port.
  static std::string StartServer(std::unique_ptr<ChildProcess>& server) {
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kTlsServerScript, pki_->serverCert.string(),
                                 pki_->serverKey.string()},
        CurrentEnvironment());
    if (!server->WaitForStdout("\n", 20s)) throw std::runtime_error("TLS server: " + server->Stderr());
    return server->Stdout().substr(0, server->Stdout().find('\n'));
  }

  static std::unique_ptr<TestPki> pki_;
};
std::unique_ptr<TestPki> SyncTlsTest::pki_;

// What a row names: CA "a" or "b" (a bundle for SSL_CERT_FILE, a hashed
// directory for SSL_CERT_DIR), a path that does not exist, or the other kind.
enum class Named { None, A, B, Missing, WrongKind };

TEST_F(SyncTlsTest, TrustedAuthoritiesAreExactlyThoseNamed) {
  REQUIRE_PRIVATE_SYSTEM_CAS();
  struct Case {
    const char* name;
    Named system;  // the system default: None, A or B
    Named certFile;
    Named certDir;
    const char* error;  // null: the request goes through; else part of the cause
    int err = 0;        // the errno the error keeps
    const char* host = "127.0.0.1";
  };
  const char* const unverified = "SSL certificate problem: unable to get local issuer certificate";
  const Case cases[] = {
      {"neither: the system default", Named::A, Named::None, Named::None, nullptr},
      {"neither, no system bundle: a verification failure", Named::None, Named::None, Named::None,
       unverified},
      {"SSL_CERT_FILE, no system bundle", Named::None, Named::A, Named::None, nullptr},
      {"SSL_CERT_FILE replaces the system default", Named::A, Named::B, Named::None, unverified},
      {"SSL_CERT_DIR, no system bundle", Named::None, Named::None, Named::A, nullptr},
      {"SSL_CERT_DIR replaces the system default", Named::A, Named::None, Named::B, unverified},
      {"both: the CA in the file", Named::None, Named::A, Named::B, nullptr},
      {"both: the CA in the directory", Named::None, Named::B, Named::A, nullptr},
      {"SSL_CERT_FILE missing", Named::A, Named::Missing, Named::A,
       "SSL_CERT_FILE \"{dir}/missing\": No such file or directory", ENOENT},
      {"SSL_CERT_DIR missing", Named::A, Named::A, Named::Missing,
       "SSL_CERT_DIR \"{dir}/missing\": No such file or directory", ENOENT},
      {"SSL_CERT_FILE a directory", Named::None, Named::WrongKind, Named::None,
       "SSL_CERT_FILE \"{dir}/trusted-a\": Is a directory", EISDIR},
      {"SSL_CERT_DIR a file", Named::None, Named::None, Named::WrongKind,
       "SSL_CERT_DIR \"{dir}/a.crt\": Not a directory", ENOTDIR},
      {"host name not in the certificate", Named::None, Named::A, Named::None,
       "no alternative certificate subject name matches target host name 'localhost'", 0, "localhost"},
  };
  std::unique_ptr<ChildProcess> server;
  const std::string port = StartServer(server);
  const std::string dir = pki_->dir.string();
  // A bundle for the system or SSL_CERT_FILE, a directory for SSL_CERT_DIR.
  auto path = [&](Named named, bool directory) -> fs::path {
    switch (named) {
      case Named::A:
        return directory ? pki_->caADir : pki_->caA;
      case Named::B:
        return directory ? pki_->caBDir : pki_->caB;
      case Named::Missing:
        return pki_->dir / "missing";
      case Named::WrongKind:
        return directory ? pki_->caA : pki_->caADir;
      case Named::None:
        break;
    }
    return {};
  };

  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    const fs::path systemCa = path(c.system, false);
    SetSystemCa(c.system == Named::None ? nullptr : &systemCa);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    if (c.certFile != Named::None) SetEnv("SSL_CERT_FILE", path(c.certFile, false).string());
    if (c.certDir != Named::None) SetEnv("SSL_CERT_DIR", path(c.certDir, true).string());
    // Each row its own path, to tell which rows reached the server.
    const std::string origin = std::string("https://") + c.host + ":" + port + "/row" + std::to_string(row);

    const Outcome outcome = Sync(origin);
    EXPECT_EQ(outcome.stderrText, "");
    if (c.error == nullptr) {
      ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
      EXPECT_TRUE(server->WaitForStdout("POST /row" + std::to_string(row) + "/agent/sync HTTP/1.1", 10s))
          << server->Stdout();
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_THAT(outcome.result.error().Text(), StartsWith("Post \"" + origin + "/agent/sync\": "));
      EXPECT_THAT(outcome.result.error().Text(), HasSubstr(ReplaceAll(c.error, {{"{dir}", dir}})));
      EXPECT_EQ(outcome.result.error().Errno(), c.err);
      // Never an error about a default that nobody named.
      EXPECT_THAT(outcome.result.error().Text(), Not(HasSubstr(kSystemCaDir)));
    }
  }
  server->Drain(200ms);
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    if (cases[row].error == nullptr) continue;
    EXPECT_THAT(server->Stdout(), Not(HasSubstr("/row" + std::to_string(row) + "/")))
        << cases[row].name << ": an untrusted exchange sent its request";
  }
}

// A redirect that leaves https for plain http keeps the key off the wire,
// even on the same host and port; one that stays on https keeps it.
TEST_F(SyncTlsTest, KeyNeverFallsBackFromHttpsToPlainHttp) {
  struct Case {
    const char* name;
    const char* prefix;  // the server's redirect path
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"to https on the same host and port",
       "/to-https",
       {"https POST /to-https/agent/sync HTTP/1.1 key=the-key", "https POST /landing HTTP/1.1 key=the-key"}},
      {"to http on the same host and port",
       "/to-http",
       {"https POST /to-http/agent/sync HTTP/1.1 key=the-key", "http POST /landing HTTP/1.1 key=-"}},
  };
  SetEnv("SSL_CERT_FILE", pki_->caA.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> server;
    const std::string port = StartServer(server);
    const Outcome outcome = Sync("https://127.0.0.1:" + port + c.prefix, "the-key");
    ASSERT_TRUE(outcome.result) << outcome.result.error().Text();
    EXPECT_EQ(outcome.stderrText, "");
    server->Drain(200ms);
    std::vector<std::string> seen;
    std::istringstream lines(server->Stdout());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("REQUEST ")) seen.push_back(line.substr(8));
    EXPECT_EQ(seen, c.seen);
  }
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
