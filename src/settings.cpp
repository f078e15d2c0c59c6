#include "settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "arp/arp.hpp"
#include "text/ascii.hpp"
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

// "host:port" with a host (an IPv6 one in brackets) and a port from 1 to
// 65535: the metrics are never put on every address by omission.
bool isHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto host = address.substr(0, colon);
  const auto port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (const int n = std::stoi(std::string(port)); n < 1 || n > 65535) return false;
  if (host.front() == '[')
    return host.size() > 2 && host.back() == ']' && host.find_first_of("[]", 1) == host.size() - 1;
  return host.find_first_of(":[]") == std::string_view::npos;
}

// Whether some request could carry the key: header values lose their
// surrounding blanks and tabs, and hold only the bytes the sync request may
// send (a tab between other bytes is allowed).
bool matchableKey(std::string_view key) {
  return ascii::TrimBlanks(key) == key && ascii::FieldValueBytes(key);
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
  applyEnv("METRICS_LISTEN", metricsListen);
  applyEnv("TLS_CERT_FILE", tlsCertFile);
  applyEnv("TLS_KEY_FILE", tlsKeyFile);
  applyEnv("TLS_CLIENT_CA_FILE", tlsClientCaFile);
  if (!haveKey) {
    WriteErr("ERROR: API_KEY not set, to disable set API_KEY=''\n");
    std::exit(1);
  }
  if (!matchableKey(apiKey)) {
    // The key itself never reaches a log.
    WriteErr(
        "ERROR: API_KEY starts or ends with a blank or tab, or holds a control character; "
        "no request could ever match it\n");
    std::exit(1);
  }
  if (bulk != "" && bulk != "0" && bulk != "1") {
    WriteErr(fmt::format("ERROR: IPSET_BULK must be empty, 0 or 1, not {}\n", text::Quote(bulk)));
    std::exit(1);
  }
  ipsetBulk = bulk == "1";
  if (!metricsListen.empty() && !isHostPort(metricsListen)) {
    WriteErr(fmt::format("ERROR: METRICS_LISTEN must be host:port, such as 127.0.0.1:9496, not {}\n",
                         text::Quote(metricsListen)));
    std::exit(1);
  }
}
