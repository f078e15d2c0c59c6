/*
 * Runs etcd members as child processes on loopback and drives them through etcdctl in a shell. The
 * constructor issues certificates when it is given a CA, launches the members and then waits for
 * each; start() and waitReady() are the pair that it shares with Start(). The process slots tell
 * which members are alive, and Ctl() builds its endpoint list from them. Writes, transactions,
 * compaction and the revision query all go through Ctl().
 */
#include "support/etcd.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/harness.hpp"

namespace {
constexpr int kClientPort = 23790;  // member i: kClientPort + 10 i, its peers one above
int clientPort(int member) { return kClientPort + 10 * member; }
// Member 2 serves clients on 23810 and peers on 23811. The ports are fixed, so two clusters can't
// run at once in one network namespace.
int peerPort(int member) { return clientPort(member) + 1; }
}  // namespace

EtcdCluster::EtcdCluster(int members, EtcdTls tls) : members_(members), tls_(tls), dir_("agent-etcd-") {
  if (tls_.pki != nullptr) {
    const auto server = tls_.pki->Issue("etcd-server");
    serverCert_ = server.cert;
    serverKey_ = server.key;
    const auto client = tls_.pki->Issue("etcd-client");
    clientCert_ = client.cert;
    clientKey_ = client.key;
  }
  processes_.resize(members_);
  readySeen_.resize(members_);
  // Every member is launched before the first wait: a member reports ready only once a leader is
  // elected, which takes a majority, so waiting for member 0 of three alone would time out.
  for (int i = 0; i < members_; ++i) start(i);
  for (int i = 0; i < members_; ++i) waitReady(i);
}

// A log that does not exist yet reads as empty, so waitReady() can poll before the shell has
// created it.
std::string EtcdCluster::log(int member) const {
  std::ifstream file(dir_ / ("m" + std::to_string(member) + ".log"));
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// etcd logs to a file of its own: a pipe nobody drains would stop it.
void EtcdCluster::waitReady(int member) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const int ready = Count(log(member), "ready to serve client requests");
    // The log is appended to across restarts and keeps the old lines. After a first start that
    // logged one line, a restart counts as ready only when a second appears.
    if (ready > readySeen_[member]) {
      readySeen_[member] = ready;
      return;
    }
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "etcd member " << member << " did not come up:\n" << log(member);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

EtcdCluster::~EtcdCluster() {
  // A member that a test already stopped is passed over. The data directory is still there at this
  // point, as dir_ is destroyed only after this body.
  for (auto& p : processes_)
    if (p && !p->Ended()) {
      p->Kill(SIGKILL);
      (void)p->Wait(10s);
    }
}

std::string EtcdCluster::Endpoint(int member) const {
  return (tls_.pki != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(clientPort(member));
}

std::string EtcdCluster::Endpoints() const {
  std::string all;
  for (int i = 0; i < members_; ++i) all += (i == 0 ? "" : ",") + Endpoint(i);
  return all;
}

// Serves first starts and restarts alike: etcd ignores the initial cluster flags once its data
// directory holds a member. Peer traffic stays plain HTTP even when clients use TLS.
void EtcdCluster::start(int member) {
  const std::string name = "m" + std::to_string(member);
  std::string cluster;
  for (int i = 0; i < members_; ++i)
    cluster +=
        (i == 0 ? "" : ",") + ("m" + std::to_string(i)) + "=http://127.0.0.1:" + std::to_string(peerPort(i));
  std::vector<std::string> argv{
      "/usr/bin/etcd",
      "--name=" + name,
      "--data-dir=" + (dir_ / name).string(),
      "--listen-client-urls=" + Endpoint(member),
      "--advertise-client-urls=" + Endpoint(member),
      "--listen-peer-urls=http://127.0.0.1:" + std::to_string(peerPort(member)),
      "--initial-advertise-peer-urls=http://127.0.0.1:" + std::to_string(peerPort(member)),
      "--initial-cluster=" + cluster,
      "--initial-cluster-state=new",
      "--heartbeat-interval=50",
      "--election-timeout=500"};
  if (tls_.pki != nullptr) {
    argv.push_back("--cert-file=" + serverCert_);
    argv.push_back("--key-file=" + serverKey_);
    if (tls_.clientCertAuth) {
      argv.push_back("--client-cert-auth");
      argv.push_back("--trusted-ca-file=" + tls_.pki->CaFile());
    }
  }
  // With exec etcd takes the shell's place, so the signals of Stop() and Kill() reach etcd itself.
  // Standard error is pointed at the log first and standard output then follows it there.
  std::string command = "exec";
  for (const auto& arg : argv) command += " '" + arg + "'";
  command += " 2>>'" + (dir_ / (name + ".log")).string() + "' >&2";
  std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  processes_[member] =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, env);
}

// The ended process stays in its slot, which is how Ctl() knows to leave this member out. Start()
// puts a new process in its place.
void EtcdCluster::Stop(int member) {
  processes_[member]->Kill(SIGTERM);
  (void)processes_[member]->Wait(20s);
}

void EtcdCluster::Kill(int member) {
  processes_[member]->Kill(SIGKILL);
  (void)processes_[member]->Wait(20s);
}

void EtcdCluster::Start(int member) {
  start(member);
  waitReady(member);
}

// Each flag brings its own leading space, so the result can be pasted straight after the
// endpoints, and is empty for a plain cluster.
std::string EtcdCluster::tlsFlags() const {
  if (tls_.pki == nullptr) return "";
  std::string flags = " --cacert=" + tls_.pki->CaFile();
  if (tls_.clientCertAuth) flags += " --cert=" + clientCert_ + " --key=" + clientKey_;
  return flags;
}

std::string EtcdCluster::Ctl(const std::string& command, const std::string& input, bool mayFail,
                             const std::string& flags) {
  std::string endpoints;
  for (int i = 0; i < members_; ++i)
    if (processes_[i] && !processes_[i]->Ended()) endpoints += (endpoints.empty() ? "" : ",") + Endpoint(i);
  std::string line = "ETCDCTL_API=3 etcdctl --command-timeout=10s --endpoints=" + endpoints + tlsFlags() +
                     " " + flags + " " + command;
  if (!input.empty()) {
    const auto file = dir_ / "input";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the shell opens the file.
    std::ofstream(file) << input;
    line += " < " + file.string();
  }
  return Sh(line + (mayFail ? " 2>&1" : ""), mayFail);
}

void EtcdCluster::Put(const std::string& key, const std::string& value) {
  // The "--" lets a value start with a dash. The shell splits the line, so key and value must each
  // be a single shell word.
  Ctl("put -- " + key + " " + value);
}
void EtcdCluster::Delete(const std::string& key) { Ctl("del -- " + key); }

void EtcdCluster::Txn(const std::vector<std::string>& ops) {
  // No compares, the operations, no failure operations.
  std::string input = "\n";
  for (const auto& op : ops) input += op + "\n";
  // For one operation the input is "\nput a b\n\n\n": an empty line ends the compares, the next
  // the operations and the last the failure operations.
  input += "\n\n";
  Ctl("txn", input);
}

std::int64_t EtcdCluster::Revision() {
  const std::string out = Ctl("endpoint status -w json");
  const auto at = out.find("\"revision\":");
  EXPECT_NE(at, std::string::npos) << out;
  // The searched text is 11 characters long, so the number starts right after it; stoll stops at
  // the first character that is not a digit.
  return std::stoll(out.substr(at + 11));
}

// Afterwards etcd refuses a watch that asks to resume from an older revision.
void EtcdCluster::CompactAll() { Ctl("compaction " + std::to_string(Revision())); }
