#include "settings.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "arp.hpp"
#include "text/quote.hpp"
#include "util.hpp"

void checkSupport() {
  struct stat info {};
  // Only a definite "does not exist" refuses; any other answer lets start-up go on.
  if (::stat(arpTablePath, &info) != 0 && errno == ENOENT) {
    WriteErr("ERROR: /proc/net/arp does not exist\n");
    std::exit(1);
  }
}

namespace {
// Returns whether the variable is present, and applies its value if so.
bool applyEnv(const char* name, std::string& setting) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  setting = value;
  return true;
}
}  // namespace

void envSetup() {
  applyEnv("LISTEN_IP", listenIp);
  applyEnv("LISTEN_PORT", listenPort);
  applyEnv("IPSET_NAME", ipsetName);
  const bool haveKey = applyEnv("API_KEY", apiKey);
  applyEnv("WEB_HOST", webAppAddress);
  std::string bulk;
  applyEnv("IPSET_BULK", bulk);
  if (!haveKey) {
    WriteErr("ERROR: API_KEY not set, to disable set API_KEY=''\n");
    std::exit(1);
  }
  if (bulk != "" && bulk != "0" && bulk != "1") {
    WriteErr(fmt::format("ERROR: IPSET_BULK must be empty, 0 or 1, not {}\n", text::Quote(bulk)));
    std::exit(1);
  }
  ipsetBulk = bulk == "1";
}
