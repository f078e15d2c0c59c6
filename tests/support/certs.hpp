// Keys and certificates made at run time (none is ever committed): a test CA
// and the certificates it signs, written as PEM files into a directory of
// their own that goes away with the object.
//
//   TestPki pki;
//   auto server = pki.Issue("server");                   // for 127.0.0.1, ::1, localhost
//   auto expired = pki.Issue("old", Validity::Expired);
//   TestPki other;                                       // an unrelated CA
#pragma once

#include <memory>
#include <string>

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, unencrypted
};

enum class Validity { Current, Expired, NotYetValid };

class TestPki {
 public:
  TestPki();  // a fresh CA (P-256) in a fresh directory
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA's certificate file.
  const std::string& CaFile() const { return caFile_; }
  const std::string& Dir() const { return dir_; }
  // A certificate for 127.0.0.1, ::1 and localhost, fit for a server or a
  // client, signed by this CA; files <name>.crt and <name>.key.
  CertFiles Issue(const std::string& name, Validity validity = Validity::Current) const;
  // A file with the given content in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  struct Ca;
  std::string dir_;
  std::unique_ptr<Ca> ca_;
  std::string caFile_;
};
