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

// Ends the process with status 1 when the ARP table does not exist.
void checkSupport();

// Fills the settings from the environment; ends the process with status 1
// when API_KEY is absent. A present variable wins even when empty.
void envSetup();
