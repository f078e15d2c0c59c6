// The server context from the operator's files: plain HTTP when neither file
// is named, and every refusal naming the file and the reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/certs.hpp"
#include "support/table.hpp"
#include "tls/tls.hpp"

namespace {

// A path that cannot be opened gives an empty string here, not an error, so a caller that goes
// through the lines then goes through none.
std::string contentOf(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

TEST(ServerContext, NoFilesMeansPlainHttp) {
  // The answer has two layers: the outer one tells whether the settings were accepted, the inner
  // one whether there is a TLS context. Plain HTTP is therefore a success holding nothing, not an
  // error.
  auto context = tls::ServerContext::FromFiles({});
  ASSERT_TRUE(context.has_value()) << context.error().Text();
  EXPECT_FALSE(context->has_value());
}

TEST(ServerContext, CertificateAndKeyMakeAContext) {
  TestPki pki;
  auto server = pki.Issue("server");
  // The same certificate and key must work both without a client CA and with one.
  for (const std::string& clientCa : {std::string(), pki.CaFile()}) {
    auto context = tls::ServerContext::FromFiles({server.cert, server.key, clientCa});
    ASSERT_TRUE(context.has_value()) << context.error().Text();
    EXPECT_TRUE(context->has_value());
  }
}

// The files of one row, made from a fresh CA.
struct Made {
  // Passed to FromFiles as it stands; a path left empty counts as a setting not made.
  tls::Files files;
  std::string keyFile;  // whose contents must never show
};

// A row holds a function instead of finished paths because the table is built before any test body
// runs, when the CA's directory does not exist yet.
struct Refusal {
  const char* name;
  std::function<Made(const TestPki&)> make;
  std::string start;  // the error text starts with it; {dir} is the CA's directory
  // Compared in every row, so a row that leaves it at 0 also demands that the error carries no
  // errno.
  int err = 0;        // the errno kept, when it came from a system call
};
PRINT_TABLE_ROW_AS(Refusal, name)

Made good(const TestPki& pki, tls::Files files) {
  // Fills in only the paths the row left empty, so the row's own path is the single thing wrong.
  // Given {"", p.Dir(), ""}, the certificate becomes the issued one while the key stays the
  // directory. The client CA passes through untouched.
  auto server = pki.Issue("server");
  if (files.cert.empty()) files.cert = server.cert;
  if (files.key.empty()) files.key = server.key;
  return {files, server.key};
}

class ContextRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ContextRefusal, NamesTheFileAndTheReasonButNeverTheKey) {
  TestPki pki;
  const auto& row = GetParam();
  const Made made = row.make(pki);
  auto context = tls::ServerContext::FromFiles(made.files);
  ASSERT_FALSE(context.has_value());
  std::string start = row.start;
  // The search restarts after each replacement because a text may hold the mark twice, as
  // KeyOfAnotherCertificate does. The 5 below is the length of "{dir}".
  for (auto at = start.find("{dir}"); at != std::string::npos; at = start.find("{dir}"))
    start.replace(at, 5, pki.Dir());
  // A message shorter than the expected start is simply compared whole, since substr stops at the
  // end of the text.
  EXPECT_EQ(context.error().Text().substr(0, start.size()), start) << context.error().Text();
  EXPECT_EQ(context.error().Errno(), row.err);
  // No line of the key's PEM text reaches the message.
  std::istringstream key(contentOf(made.keyFile));
  for (std::string line; std::getline(key, line);) {
    // The BEGIN and END lines are the same for every key of a kind and give nothing away; only the
    // encoded lines between them count.
    if (line.starts_with("-----")) continue;
    EXPECT_EQ(context.error().Text().find(line), std::string::npos) << "the key was shown";
  }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextRefusal,
    ::testing::Values(Refusal{"CertWithoutKey",
                              [](const TestPki& p) {
                                auto s = p.Issue("server");
                                return Made{{s.cert, "", ""}, s.key};
                              },
                              "TLS_CERT_FILE is set but TLS_KEY_FILE is not; set both for TLS, or neither"},
                      Refusal{"KeyWithoutCert",
                              [](const TestPki& p) {
                                auto s = p.Issue("server");
                                return Made{{"", s.key, ""}, s.key};
                              },
                              "TLS_KEY_FILE is set but TLS_CERT_FILE is not; set both for TLS, or neither"},
                      Refusal{"ClientCaWithoutTls",
                              [](const TestPki& p) {
                                // No certificate is issued, so there is no key text to look for.
                                // Unlike naming no file at all, this is refused and does not fall
                                // back to plain HTTP.
                                return Made{{"", "", p.CaFile()}, ""};
                              },
                              "TLS_CLIENT_CA_FILE is set but TLS_CERT_FILE and TLS_KEY_FILE are not"},
                      Refusal{"CertMissing",
                              [](const TestPki& p) {
                                return good(p, {p.Dir() + "/none.crt", "", ""});
                              },
                              "TLS_CERT_FILE \"{dir}/none.crt\": No such file or directory", ENOENT},
                      Refusal{"KeyIsADirectory",
                              [](const TestPki& p) {
                                // On Linux a directory can be opened for reading and fails only at
                                // the read, so this row covers a failure later than a missing file
                                // does.
                                return good(p, {"", p.Dir(), ""});
                              },
                              "TLS_KEY_FILE \"{dir}\": Is a directory", EISDIR},
                      Refusal{"CertIsAKey",
                              [](const TestPki& p) {
                                // The file is readable and is valid PEM, but of the wrong kind, so
                                // no errno is expected.
                                auto s = p.Issue("server");
                                return Made{{s.key, s.key, ""}, s.key};
                              },
                              "TLS_CERT_FILE \"{dir}/server.key\": holds no PEM certificate"},
                      Refusal{"KeyIsACertificate",
                              [](const TestPki& p) {
                                auto s = p.Issue("server");
                                return Made{{s.cert, s.cert, ""}, s.key};
                              },
                              "TLS_KEY_FILE \"{dir}/server.crt\": holds no PEM private key"},
                      Refusal{"KeyOfAnotherCertificate",
                              [](const TestPki& p) {
                                // Each file is good by itself and only the pairing is wrong, which
                                // is why the message must name both. The key to keep secret is the
                                // one handed over, other.key.
                                auto s = p.Issue("server");
                                auto other = p.Issue("other");
                                return Made{{s.cert, other.key, ""}, other.key};
                              },
                              "TLS_KEY_FILE \"{dir}/other.key\": the key does not match the certificate in "
                              "TLS_CERT_FILE \"{dir}/server.crt\""},
                      Refusal{"CertExpired",
                              [](const TestPki& p) {
                                // The key matches, leaving the date as the only reason. The
                                // expected text stops at "20", the start of the year, because the
                                // rest depends on when the certificate is made.
                                auto s = p.Issue("old", Validity::Expired);
                                return Made{{s.cert, s.key, ""}, s.key};
                              },
                              "TLS_CERT_FILE \"{dir}/old.crt\": the certificate expired on 20"},
                      Refusal{"CertNotYetValid",
                              [](const TestPki& p) {
                                auto s = p.Issue("early", Validity::NotYetValid);
                                return Made{{s.cert, s.key, ""}, s.key};
                              },
                              "TLS_CERT_FILE \"{dir}/early.crt\": the certificate is not valid before 20"},
                      Refusal{"ClientCaMissing",
                              [](const TestPki& p) {
                                return good(p, {"", "", p.Dir() + "/none-ca.crt"});
                              },
                              "TLS_CLIENT_CA_FILE \"{dir}/none-ca.crt\": No such file or directory", ENOENT},
                      Refusal{"ClientCaNotACertificate",
                              [](const TestPki& p) {
                                // The file exists and can be read, so the refusal comes from its
                                // content and err stays 0, unlike the missing CA file above.
                                return good(p, {"", "", p.Write("junk.crt", "not a certificate\n")});
                              },
                              "TLS_CLIENT_CA_FILE \"{dir}/junk.crt\": holds no PEM certificate"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
