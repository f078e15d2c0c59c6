// The five settings read from the environment at start-up, and the start-up
// checks that may refuse to run.
#pragma once

#include <string>

// Written only by envSetup, before any second thread exists; read-only after.
inline std::string listenIp = "127.0.0.1";
inline std::string listenPort = "8096";
inline std::string ipsetName = "allowedIps";
inline std::string apiKey;
inline std::string webAppAddress;

// METRICS_LISTEN: "host:port" of the metrics listener; empty: none.
inline std::string metricsListen;

// TLS_CERT_FILE, TLS_KEY_FILE, TLS_CLIENT_CA_FILE: HTTPS on the API's port
// (src/tls checks the files); the first two empty: plain HTTP.
inline std::string tlsCertFile;
inline std::string tlsKeyFile;
inline std::string tlsClientCaFile;

// IPSET_BULK=1: a replace fills its temporary set with one "ipset restore"
// run instead of one "ipset add" run per address.
inline bool ipsetBulk = false;

// Ends the process with status 1 when the ARP table does not exist.
void checkSupport();

// Fills the settings from the environment; ends the process with status 1
// when API_KEY is absent or no request could match it, IPSET_BULK is not
// empty, "0" or "1", or METRICS_LISTEN is neither empty nor "host:port". A
// present variable wins even when empty.
void envSetup();
