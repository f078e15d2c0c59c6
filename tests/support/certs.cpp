/*
 * Makes a throwaway certificate authority in a temporary directory and issues server-style
 * certificates from it as PEM files. The constructor creates the authority's key and self-signed
 * certificate, which stay in memory to sign whatever Issue() makes later. The files live as long
 * as the TestPki object, whose destructor removes the directory. A failed step checked by
 * require() throws.
 */
#include "support/certs.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tls/handles.hpp"

namespace {

using tls::KeyPtr;
using tls::X509Ptr;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context tells OpenSSL whose keys to use for values such as "hash" and "keyid:always".
// X509_add_ext stores a copy, so ext is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for subject CN=cn with key, signed by issuerKey (the issuer
// itself when issuer is null).
X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, Validity validity,
                 bool isCa) {
  static long serial = 1;
  X509Ptr cert(X509_new());
  require(cert != nullptr, "allocation");
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  // The process id sits above a 16-bit counter, so processes running side by side get different
  // serials: process 1000 starts at 65536001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), (static_cast<long>(::getpid()) << 16) + serial++);
  constexpr long kDay = 24 * 3600;
  long from = -kDay, to = kDay;
  // Both invalid periods lie at least a day from now (an expired one ended two days ago), so a
  // small clock difference can't make them valid.
  if (validity == Validity::Expired) from = -3 * kDay, to = -2 * kDay;
  if (validity == Validity::NotYetValid) from = 2 * kDay, to = 3 * kDay;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Hashes the public key, so it follows X509_set_pubkey. It also precedes the authority
  // identifier, which for a self-signed certificate is taken from this one.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // The signature covers all the fields above, so it comes last. X509_sign returns the signature's
  // length, hence the comparison with zero.
  require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the key. The result is kept until the file is
// closed, as require() may throw.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  require(f != nullptr, "open for writing");
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  require(ok, "PEM writing");
}

}  // namespace

struct TestPki::Ca {
  KeyPtr key;
  X509Ptr cert;
};

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-pki-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself, so the name is copied to dir_ only afterwards.
  require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  dir_ = pattern;
  ca_ = std::make_unique<Ca>();
  ca_->key = newKey();
  ca_->cert =
      makeCert("Agent Test CA " + dir_, ca_->key.get(), nullptr, ca_->key.get(), Validity::Current, true);
  caFile_ = dir_ + "/ca.crt";
  writePem(caFile_, ca_->cert.get(), nullptr);
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The name serves as both CN and file name, so issuing the same name again replaces the earlier
// pair, with a new key.
CertFiles TestPki::Issue(const std::string& name, Validity validity) const {
  auto key = newKey();
  auto cert = makeCert(name, key.get(), ca_->cert.get(), ca_->key.get(), validity, false);
  CertFiles files{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
  writePem(files.cert, cert.get(), nullptr);
  writePem(files.key, nullptr, key.get());
  return files;
}

std::string TestPki::Write(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path) << content;
  return path;
}
