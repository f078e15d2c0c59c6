// The agent's settings, read once from the environment at start-up into one
// value that main passes to whatever needs it; and the start-up checks.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sets/sets.hpp"
#include "util.hpp"

// Every variable envSetup reads, and no other: it reads them by these names
// only (a name missing here does not compile). README.md, docs/operations.md
// and the manual page each list all of them; tests/docs holds them to it.
inline constexpr std::array<std::string_view, 25> kSettingVariables = {
    "LISTEN_IP",     "LISTEN_PORT",     "IPSET_NAME",     "API_KEY",        "WEB_HOST",
    "IPSET_BULK",    "METRICS_LISTEN",  "TLS_CERT_FILE",  "TLS_KEY_FILE",   "TLS_CLIENT_CA_FILE",
    "IPSET_MAXELEM", "STATE_DIRECTORY", "WEB_SYNC_RETRY", "IPV6",           "IPSET_NAME6",
    "SET_BACKEND",   "NFT_TABLE",       "API_KEY_FILE",   "ETCD_ENDPOINTS", "ETCD_PREFIX",
    "ETCD_CA_FILE",  "ETCD_CERT_FILE",  "ETCD_KEY_FILE",  "ETCD_USER",      "ETCD_PASSWORD_FILE",
};

struct Settings {
  // The designed five; a present variable wins even when empty.
  std::string listenIp = "127.0.0.1";
  std::string listenPort = "8096";
  std::string ipsetName = "allowedIps";
  // API_KEY, or what the file API_KEY_FILE names or the credential api-key
  // in CREDENTIALS_DIRECTORY holds (one of the three).
  std::string apiKey;
  std::string webAppAddress;

  // METRICS_LISTEN: "host:port" of the metrics listener; empty: none.
  std::string metricsListen;

  // TLS_CERT_FILE, TLS_KEY_FILE, TLS_CLIENT_CA_FILE: HTTPS on the API's port
  // (src/tls checks the files); the first two empty: plain HTTP.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsClientCaFile;

  // IPSET_BULK=1: a replace fills its temporary set with one "ipset restore"
  // run instead of one "ipset add" run per address.
  bool ipsetBulk = false;

  // IPSET_MAXELEM: every set is created with "maxelem N"; none: the tool's
  // default arguments.
  std::optional<std::size_t> ipsetMaxelem;

  // STATE_DIRECTORY: where the set's snapshot is kept; empty: no snapshot.
  std::string stateDirectory;

  // IPV6=1: a second set, of family inet6, named ipsetName6 (IPSET_NAME6;
  // absent or empty: IPSET_NAME followed by "6"), takes IPv6 addresses.
  bool ipv6 = false;
  std::string ipsetName6;

  // WEB_SYNC_RETRY=1: the sync request is sent again until it is answered 200.
  bool webSyncRetry = false;

  // SET_BACKEND: where the sets live. Absent, empty or "ipset": kernel IP
  // sets changed by the `ipset` tool; "nft": nftables sets of the table
  // nftTable (NFT_TABLE, family inet, read only then), changed in-process.
  using Backend = sets::Backend;
  Backend backend = Backend::Ipset;
  bool backendNamed = false;  // SET_BACKEND held a value: the set gauges say which backend
  std::string nftTable = "allowlist_agent";

  // ETCD_ENDPOINTS: the sets follow the etcd keys under etcdPrefix
  // (ETCD_PREFIX), one member per key, and the API's writes are refused;
  // empty: off, and every other ETCD_ variable must be absent or empty.
  // The files are checked readable at start-up; the password is read from
  // ETCD_PASSWORD_FILE then, and never written anywhere.
  std::vector<std::string> etcdEndpoints;
  std::string etcdPrefix;
  std::string etcdCaFile;
  std::string etcdCertFile;
  std::string etcdKeyFile;
  std::string etcdUser;
  std::string etcdPassword;
};

// The error's text is the refusal's message, without "ERROR: " and the line
// end; main writes it and exits with status 1.
//
// Whether the host offers the ARP table: refuses only when it does not exist.
[[nodiscard]] Result<> checkSupport();

// Reads the settings from the environment, and the key's file when the key
// comes from one. Refuses when no key is given (API_KEY absent, and no file),
// when it is given in more than one place, when its file is not its owner's
// alone or holds none, or when no request could carry it; and when a
// variable beyond the designed five holds a value it can't take.
[[nodiscard]] Result<Settings> envSetup();
