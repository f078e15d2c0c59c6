// A real etcd (Debian's etcd-server) for the tests that follow one: one or
// three members on loopback in the test's network namespace, each in a data
// directory of its own that goes with the object, stopped, killed and
// started again at will; etcdctl for the writes.
//
//   EtcdCluster etcd;                       // one member, plain HTTP
//   etcd.Put("/allowlist/10.0.0.1");
//   etcd.Txn({"put /allowlist/10.0.0.2 x", "del /allowlist/10.0.0.1"});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// Client TLS of the cluster: its server certificate and whether it asks for
// a client certificate (--client-cert-auth) signed by the same CA.
struct EtcdTls {
  const TestPki* pki = nullptr;
  bool clientCertAuth = false;
};

class EtcdCluster {
 public:
  explicit EtcdCluster(int members = 1, EtcdTls tls = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Every member's client URL, comma-separated (ETCD_ENDPOINTS).
  std::string Endpoints() const;
  std::string Endpoint(int member) const;

  void Stop(int member);   // SIGTERM, and waits
  void Kill(int member);   // SIGKILL, and waits
  void Start(int member);  // again, on its data; waits until it serves

  // etcdctl against every live member; fails the test when it fails
  // (unless allowed) and returns its standard output. Extra flags (a user)
  // go before the command.
  std::string Ctl(const std::string& command, const std::string& input = "", bool mayFail = false,
                  const std::string& flags = "");
  void Put(const std::string& key, const std::string& value = "x");
  void Delete(const std::string& key);
  // One transaction of the operations ("put K V", "del K"), unconditional.
  void Txn(const std::vector<std::string>& ops);
  // The cluster's current revision.
  std::int64_t Revision();
  // Compacts the history up to the current revision.
  void CompactAll();

 private:
  void start(int member);
  void waitReady(int member);
  std::string log(int member) const;
  std::string tlsFlags() const;

  int members_;
  EtcdTls tls_;
  TempDir dir_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
  std::vector<int> readySeen_;  // per member, its "ready" lines so far
  std::string serverCert_, serverKey_, clientCert_, clientKey_;
};
